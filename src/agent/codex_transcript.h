#pragma once
// Whether a Codex completion report belongs to the turn the session
// submitted, judged by the thread's rollout file in the Codex home.

#include <string>

#include "common/error.h"
#include "common/timefmt.h"
#include "session/session.h"

namespace kivo::agent {

// None when the rollout of threadID is a root command-line thread whose
// current turn is turnID and started not before submittedAt. The Codex home
// is the record's LastAgentHome, else the user's default one. Reads one
// record at a time; takes no lock.
Error ValidateCodexCompletion(const std::string& threadID, const std::string& turnID, TimePoint submittedAt,
                              const session::Session& record);

}  // namespace kivo::agent
