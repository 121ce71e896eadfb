#pragma once
// The notify program that Codex and TRAE CLI run at each turn's end: the Kivo
// executable with "--codex-notify", forwarding to the program the user had
// configured before, which travels along as Base64 (URL alphabet, no padding)
// of its compact JSON list.

#include <string>
#include <vector>

#include "common/error.h"

namespace kivo::agent {

using NotifyCommand = std::vector<std::string>;

// [executable, "--codex-notify"], followed by "--forward-base64" and the
// encoded previous list when there is one.
Result<NotifyCommand> ManagedCodexNotify(const std::string& executable, const NotifyCommand& previous);

// The previous program a managed list forwards to (empty when it forwards to
// none). The caller has checked that the second element is "--codex-notify".
Result<NotifyCommand> ManagedCodexNotifyForward(const NotifyCommand& managed);

// Undoes a previous program that was set up to wrap the managed command
// around itself: where "--previous-notify" is followed by a JSON list that is
// a managed command forwarding to exactly the rest of the list, the two
// elements are dropped. Otherwise the list is returned as it is.
NotifyCommand RemoveDuplicateManagedPreviousNotify(const NotifyCommand& list);

// The managed command of the Claude Code and Viruz Stop hook: the single-quoted
// executable and "--claude-stop".
std::string ManagedClaudeStopCommand(const std::string& executable);

}  // namespace kivo::agent
