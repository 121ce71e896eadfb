/*
 * While a directory switch is pending, shows the wanted directory in place of the one read off the
 * screen, and ends the switch once both resolve to the same path.
 */
#include "session/agent_directory_switch.h"

#include "common/strings.h"
#include "screen/codex_agent_context.h"
#include "session/shell_words.h"

namespace kivo::session {

bool AgentDirectorySwitch::Underway() const { return !TrimUnicodeSpace(wanted_).empty(); }

std::optional<screen::TerminalAgentContext> AgentDirectorySwitch::Apply(
    std::optional<screen::TerminalAgentContext> context) {
  if (!context || !Underway()) return context;
  const std::optional<std::string> shown = ResolveShellCWD("", "", context->Directory);
  const std::optional<std::string> wanted = ResolveShellCWD("", "", wanted_);
  // If either path cannot be resolved, the switch stays pending.
  if (shown && wanted && *shown == *wanted) {
    wanted_.clear();  // the agent has arrived
    return context;
  }
  context->Directory = screen::CompactTerminalDirectory(wanted_);
  return context;
}

}  // namespace kivo::session
