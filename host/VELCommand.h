// A command of the command framework: an object that sends notifications
// and receives them through callbacks. A callback is a member function of
// the receiving command in the form
//     void Receiver::cb_Something(VELCommand* sender, VELNotification* n, void* data)
// registered with AddAnalyseNotificationCB on the receiver; it runs, on the
// thread that sends, each time the sender sends that notification.
#pragma once

#include <vector>

#include "host/VELBaseUnknown.h"
#include "host/VELMMediaExport.h"

class VELNotification;

class VELM_EXPORT VELCommand : public VELBaseUnknown {
  public:
    typedef void (VELCommand::*Callback)(VELCommand* sender, VELNotification* notification,
                                         void* clientData);

    VELCommand();
    // A copy is a new command: it has no registrations, given or received.
    VELCommand(const VELCommand& other);
    VELCommand& operator=(const VELCommand& other);
    // Drops every registration this command made or received.
    ~VELCommand() override;

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

    // Registers the callback (a member of this command, or of a class
    // derived from it, cast to Callback) for the notification when the
    // sender sends it. Returns 1, or 0 for a null sender, notification or
    // callback.
    int AddAnalyseNotificationCB(VELCommand* sender, VELNotification* notification,
                                 Callback callback, void* clientData);
    // Runs every callback registered for the notification on this sender, in
    // the order they were registered. A callback may request the destruction
    // of its dialog (that happens later) or register further callbacks (they
    // run from the next sending). Returns the number of callbacks run.
    int SendNotification(VELNotification* notification);

  private:
    struct Registration {
        VELCommand* receiver;
        VELNotification* notification;
        Callback callback;
        void* clientData;
    };
    // Registrations where this command is the sender.
    std::vector<Registration> _received;
    // Senders this command has registered with.
    std::vector<VELCommand*> _senders;

    void Forget(VELCommand* other);
};
