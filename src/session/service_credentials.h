#pragma once
// The service's own Feishu/Lark overrides (LARK_APP_ID, LARK_APP_SECRET,
// LARK_NOTIFY_RECEIVE_ID) set up this service only: no program it starts, a
// session's shell or a headless renderer, receives them.

#include "session/launcher.h"

namespace kivo::session {

// A launch environment that drops the three and changes nothing else.
LaunchEnvironment WithoutServiceCredentials();

}  // namespace kivo::session
