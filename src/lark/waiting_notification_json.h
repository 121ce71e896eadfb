#pragma once
// A card record as the card-state file stores it: one object whose keys are
// the record's field names in field order.

#include "common/error.h"
#include "common/json.h"
#include "session/waiting_notifier.h"

namespace kivo::lark {

Json WaitingNotificationToJson(const session::WaitingNotification& n);
// Missing keys keep their defaults, but for Placeholder: a record without it
// (from an older file) is a placeholder when its text is the running
// placeholder's. A key of the wrong type is an error.
Result<session::WaitingNotification> WaitingNotificationFromJson(const Json& j);

}  // namespace kivo::lark
