#pragma once
// A card record as the card-state file stores it: one object whose keys are
// the record's field names in field order.

#include "common/error.h"
#include "common/json.h"
#include "session/waiting_notifier.h"

namespace kivo::lark {

Json WaitingNotificationToJson(const session::WaitingNotification& n);
// Missing keys keep their defaults; a key of the wrong type is an error.
Result<session::WaitingNotification> WaitingNotificationFromJson(const Json& j);

}  // namespace kivo::lark
