#pragma once
// The private Codex home of a session in which Viruz runs Codex: its own
// config.toml carrying the session's notify command, and links to the user's
// Codex history and settings so that the conversation is the user's own.

#include <string>

#include "common/error.h"

namespace kivo::agent {

// Writes <privateHome>/config.toml as the notify line (notifyJSON, a compact
// JSON array) followed by the user's config.toml without its top-level
// notify, links the shared entries of codexHome into privateHome, and checks
// that the history is shared for real.
Error PreparePrivateCodexHome(const std::string& codexHome, const std::string& privateHome,
                              const std::string& notifyJSON);

// One entry of sourceHome linked into targetHome: nothing when the source is
// missing or the target already holds an entry of that name (a dangling link
// counts); a file that cannot be linked is copied with mode 0600.
Error LinkCodexHomeEntry(const std::string& sourceHome, const std::string& targetHome, const std::string& name);

// The configuration, as it would be written, is valid TOML with at most one
// top-level `notify`.
Error CheckEditedTOML(const std::string& content);

}  // namespace kivo::agent
