// A notification of the command framework: what a dialog sends when the
// user acts on it (OK, Cancel, closing its window). Callbacks registered for
// it (VELCommand::AddAnalyseNotificationCB) run when it is sent.
#pragma once

#include <string>

#include "host/VELBaseUnknown.h"
#include "host/VELMMediaExport.h"

class VELM_EXPORT VELNotification : public VELBaseUnknown {
  public:
    explicit VELNotification(const char* name);
    ~VELNotification() override;
    VELNotification(const VELNotification&) = delete;
    VELNotification& operator=(const VELNotification&) = delete;

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

    const char* GetName() const { return _name.c_str(); }

  private:
    std::string _name;
};
