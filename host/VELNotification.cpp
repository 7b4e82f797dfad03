/*
 * Links the notification's type record to its base's and stores a null name as empty.
 */
#include "host/VELNotification.h"

const VELMetaObject VELNotification::_metaObject = {"VELNotification",
                                                    &VELBaseUnknown::_metaObject};

VELNotification::VELNotification(const char* name) : _name(name ? name : "") {}

VELNotification::~VELNotification() = default;
