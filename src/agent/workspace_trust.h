#pragma once
// Claude Code's folder trust kept ahead of a launch: the session's working
// directory, what it resolves to and its git repository are marked trusted in
// the session's own Claude configuration, so the agent does not stop on its
// "do you trust this folder?" question.

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "session/session.h"

namespace kivo::agent {

inline constexpr std::chrono::milliseconds kGitTrustTimeout{2000};

// The absolute paths to trust for dir: the directory made absolute, its
// resolved form when that differs, then git's top level and common directory
// (the parent of a ".git" directory), each once. A linked working tree so
// also trusts its main repository. git runs under a time limit; a failing or
// slow git adds nothing.
std::vector<std::string> WorkspaceTrustPaths(const std::string& dir,
                                             std::chrono::milliseconds gitTimeout = kGitTrustTimeout);

// Sets "hasTrustDialogAccepted" in the project entry of every path in
// claudeHome/.claude.json, keeping everything else in the file. A file that
// cannot be read or parsed is left as it is and its error returned.
Error EnsureClaudeWorkspaceTrust(const std::string& claudeHome, const std::vector<std::string>& paths);

// Before a launch: for a command that starts Claude Code (directly or
// through Viruz), the record's directory is trusted in claudeHome. Never
// fails; a failure is logged.
void PrepareClaudeWorkspaceTrust(const session::Session& record, const std::string& command,
                                 const std::string& claudeHome);

}  // namespace kivo::agent
