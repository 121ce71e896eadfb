#pragma once
// Recognising an agent CLI in a typed command line, and the command line that
// resumes the same agent conversation after the session is revived.

#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"

namespace kivo::session {

struct AgentLaunchInfo {
  std::string kind;            // "codex", "traecli", "claude", "viruz", "gemini", "opencode"
  std::string resume_command;  // quoted form, leading assignments re-quoted in front
  bool recognized = false;
};

// The start of an interactive agent in the words of one statement. A program
// named "aiden" (the older name of Viruz) counts as "viruz".
AgentLaunchInfo RecognizeAgentLaunch(const std::vector<std::string>& words);

// 36 bytes, "-" at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool IsUUID(std::string_view s);

// The UUID given with "--session-id" (next word or "--session-id=").
std::string AgentStartSessionID(const std::vector<std::string>& words);
// The UUID given with "--resume" (next word or "--resume=").
std::string ClaudeResumeSessionID(std::string_view command);
// The first UUID after the word "resume".
std::string CodexResumeThreadID(std::string_view command);
// The record's resume command when it already names an exact conversation.
std::string ExactAgentResumeCommand(const Session& s);

struct PinnedCommand {
  std::string command;
  bool pinned = false;
};
// Rewrites a Claude Code ("claude") or Viruz ("viruz") command to resume exactly
// the conversation id; unchanged and not pinned when it does not apply.
PinnedCommand PinResumableAgentCommand(std::string_view command, std::string_view id,
                                       std::string_view kind);

// Rewrites a codex, traecli or "viruz x codex" command that continues its
// latest conversation ("--last") to resume exactly the thread id; unchanged
// and not pinned when it does not apply.
PinnedCommand PinCodexResumeCommand(std::string_view command, std::string_view threadID);

// The agent kind a command line starts, else the fallback (trimmed, lower
// case), else "custom".
std::string AgentKindForCommand(std::string_view command, std::string_view fallback_kind);

// Codex and TRAE CLI: the kinds (trimmed, any case) that share Codex's
// notify program, thread ids and bracketed-paste input.
bool IsCodexFamily(std::string_view kind);

// Whether the session's agent can change its directory while it runs.
bool SessionSupportsWorkspaceSwitch(const Session& s);

}  // namespace kivo::session
