// The automatic summary prompt typed after an input when the session's
// switch is on.

#include "lark/message_router.h"

namespace kivo::lark {

void LarkMessageRouter::scheduleAutoSummary(const std::shared_ptr<session::RuntimeSession>&, const std::string&) {}

}  // namespace kivo::lark
