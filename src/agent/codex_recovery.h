#pragma once
// Bringing a Codex session back after a restart of the service: the inline
// screen mode, and a conversation recorded in an older private Codex home
// carried over into the user's own home, where the resumed codex looks.

#include <string>
#include <string_view>

#include "common/error.h"
#include "session/session.h"

namespace kivo::agent {

// The command with " --no-alt-screen" appended unless one of its words is
// that option already; an empty command stays empty.
std::string EnsureCodexInlineMode(const std::string& command);

// The thread id a rollout file name carries ("rollout-…-<uuid>.jsonl"): the
// last 36 characters before ".jsonl" when they form a UUID, else empty.
std::string CodexThreadIDFromRolloutName(std::string_view name);

struct CodexRollout {
  std::string path;
  std::string thread_id;
};

// The rollout below home/sessions of threadID, or, for an empty id, the
// newest one that is not a sub-agent's thread.
Result<CodexRollout> FindCodexRollout(const std::string& home, const std::string& threadID);

// Makes the rollout (below legacyHome/sessions) available at the same place
// below defaultHome/sessions: a hard link, or a copy where a link cannot be
// made (another file system). An existing target is kept; the rollout itself
// is never removed.
Error MigrateCodexRollout(const std::string& legacyHome, const std::string& defaultHome,
                          const std::string& rolloutPath);

// The record prepared for a revival: the built-in Codex agents in inline
// mode; a Codex record kept in a legacy home gets its rollout moved into
// defaultHome, its resume command pinned to that thread and defaultHome as
// its home. On error the caller keeps the record as it was.
Result<session::Session> PrepareCodexRecovery(session::Session record, const std::string& defaultHome);

}  // namespace kivo::agent
