#pragma once
// The private Codex home of a session in which Viruz runs Codex: its own
// config.toml carrying the session's notify command, and links to the user's
// Codex history and settings so that the conversation is the user's own.

#include <string>
#include <vector>

#include "common/error.h"

namespace kivo::agent {

// Writes <privateHome>/config.toml as the notify line (the notify list as a
// compact JSON array) followed by the user's config.toml without its top-level
// notify, links the shared entries of codexHome into privateHome, and checks
// that the history is shared for real.
Error PreparePrivateCodexHome(const std::string& codexHome, const std::string& privateHome,
                              const std::vector<std::string>& notify);

}  // namespace kivo::agent
