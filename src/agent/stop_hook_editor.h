#pragma once
// Edits of the agents' JSON settings: the Stop hook of Claude Code and Viruz
// (settings.json), and the removal of the old curl Stop hook from Codex's
// hooks.json. Only their own entries change; every other member of the
// user's file stays. Both write only when something changed (true then),
// keep the file's permission bits and write a linked file through its link.

#include <string>

#include "common/error.h"

namespace kivo::agent {

// Keeps exactly one Stop hook of the service (the first one met, updated to
// the managed command, type and timeout), removes any further one, and adds a
// group with the managed hook when there was none. A missing file is created
// with mode 0600.
Result<bool> EnsureClaudeStopHookConfig(const std::string& path, const std::string& executable);

// Removes the legacy curl Stop hook; a group left without hooks goes, and so
// does the Stop list when it ends up empty. A missing file is nothing to do.
Result<bool> RemoveLegacyCodexStopHook(const std::string& path);

}  // namespace kivo::agent
