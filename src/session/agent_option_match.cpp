/*
 * Both functions compare text only after trimming both sides, and the session match tries the id
 * through AgentOptionExists before it falls back to commands.
 */
#include "session/agent_option_match.h"

#include "common/strings.h"

namespace kivo::session {

bool AgentOptionExists(const std::vector<AgentOption>& options, std::string_view id) {
  const std::string want = TrimUnicodeSpace(id);
  for (const auto& o : options) {
    if (EqualIgnoringASCIICase(TrimUnicodeSpace(o.ID), want)) return true;
  }
  return false;
}

std::string MatchingAgentOptionID(const std::vector<AgentOption>& options, const Session& s) {
  const std::string id = TrimUnicodeSpace(s.LastAgentID);
  // Returns the session's spelling: "Codex" matches an option "codex" but comes back as "Codex".
  if (!id.empty() && AgentOptionExists(options, id)) return id;
  const std::string command = TrimUnicodeSpace(s.LastAgentStartCommand);
  if (command.empty()) return "";
  for (const auto& o : options) {
    if (TrimUnicodeSpace(o.Command) == command) return o.ID;
  }
  return "";
}

}  // namespace kivo::session
