#pragma once
// Where the agent programs keep their configuration, and the private Claude
// Code home that each session with a recovery directory gets.

#include <string>

#include "common/error.h"

namespace kivo::session {

// A home directory of "." (what UserHomeDir says when it knows none) counts as
// unknown for every rule below.
// CLAUDE_CONFIG_DIR (trimmed, cleaned) when set, else ".claude" in the user's
// home; empty when neither is known.
std::string DefaultClaudeConfigDir();
// ".codex" in the user's home; empty when the home is unknown. CODEX_HOME is
// never read: the user's own home is the default one.
std::string DefaultCodexHome();
// TRAE_HOME (trimmed) when set, else ".trae" in the user's home; empty when
// neither is known.
std::string DefaultTraeHome();
// The user's home directory, empty when it is unknown.
std::string KnownUserHome();
// True when the recorded home is set and is not the default Codex home.
bool CodexHomeIsLegacy(const std::string& home);

// Links source_home/name into target_home (a copy for a file that cannot be
// linked, for example across devices); nothing when the source is missing or
// the target already exists.
Error LinkAgentHomeEntry(const std::string& source_home, const std::string& target_home,
                         const std::string& name);

// Creates the session's Claude home ("sessions" 0700, "projects" 0755) and links
// the user's Claude settings, plugins, commands and the like into it. Only a
// directory that cannot be created is an error; a link that fails is logged.
Error EnsureClaudeSessionHome(const std::string& path);

}  // namespace kivo::session
