#pragma once
// The session token: names the session's recovery directory and authorises
// the agent's calls back into the service.

#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo::session {

// 32 lower-case hexadecimal digits from 16 bytes of the secure random source.
// A failing random source is an error: a guessable token is never made.
Result<std::string> NewRecoveryKey();

// Whether text has the form NewRecoveryKey makes. A token read from a record
// is checked before it names a folder that is removed.
bool IsRecoveryKey(std::string_view text);

}  // namespace kivo::session
