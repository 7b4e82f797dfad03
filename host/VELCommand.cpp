/*
 * Delivers notifications from a sending command to member functions of receiving commands. The
 * sender stores the full registration, while the receiver keeps just a back-pointer to the sender;
 * SendNotification walks the first list, and the destructor uses both so that neither side keeps a
 * pointer to a dead command.
 */
#include "host/VELCommand.h"

#include <algorithm>

#include "host/VELNotification.h"

const VELMetaObject VELCommand::_metaObject = {"VELCommand", &VELBaseUnknown::_metaObject};

VELCommand::VELCommand() = default;

VELCommand::VELCommand(const VELCommand& other) : VELBaseUnknown(other) {}

VELCommand& VELCommand::operator=(const VELCommand& other) {
    VELBaseUnknown::operator=(other);
    return *this;
}

VELCommand::~VELCommand() {
    // Senders stop calling this command; receivers stop expecting this one.
    const std::vector<VELCommand*> senders = _senders;
    for (VELCommand* sender : senders)
        sender->Forget(this);
    std::vector<VELCommand*> receivers;
    // Self-registrations are skipped because they vanish with this object. A receiver registered
    // twice is listed twice; its second Forget finds nothing left to erase.
    for (const Registration& r : _received) {
        if (r.receiver != this)
            receivers.push_back(r.receiver);
    }
    for (VELCommand* receiver : receivers)
        receiver->Forget(this);
}

void VELCommand::Forget(VELCommand* other) {
    _received.erase(std::remove_if(_received.begin(), _received.end(),
                                   [other](const Registration& r) { return r.receiver == other; }),
                    _received.end());
    _senders.erase(std::remove(_senders.begin(), _senders.end(), other), _senders.end());
}

int VELCommand::AddAnalyseNotificationCB(VELCommand* sender, VELNotification* notification,
                                         Callback callback, void* clientData) {
    if (!sender || !notification || !callback)
        return 0;
    // Equal registrations are not merged: registering the same callback twice runs it twice per
    // sending.
    sender->_received.push_back({this, notification, callback, clientData});
    if (sender != this && std::find(_senders.begin(), _senders.end(), sender) == _senders.end())
        _senders.push_back(sender);
    return 1;
}

int VELCommand::SendNotification(VELNotification* notification) {
    // A copy: callbacks may register more while these run.
    const std::vector<Registration> registrations = _received;
    int run = 0;
    // The copied entries hold plain pointers, so a receiver must stay alive until this loop ends.
    for (const Registration& r : registrations) {
        // Notifications match by address, not by name.
        if (r.notification != notification)
            continue;
        (r.receiver->*r.callback)(this, notification, r.clientData);
        ++run;
    }
    return run;
}
