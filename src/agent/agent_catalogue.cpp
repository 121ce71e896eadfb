/*
 * Builds the list of agents on offer in two passes, a fixed table filtered by lookup results and
 * then the configured custom agents, and normalises both together. The shorter overload only
 * supplies the real program lookup, so a caller can pass its own finder instead.
 */
#include "agent/agent_catalogue.h"

#include "agent/agent_lookup.h"
#include "common/agent_kind.h"
#include "common/strings.h"

namespace kivo::agent {

std::vector<session::AgentOption> DetectAvailableAgentOptions(const std::vector<session::AgentConfig>& agents,
                                                              const AgentExecutableFinder& finder) {
  // Each program is looked up once and the paired rows reuse the results: with viruz found but
  // codex missing, viruz stays and viruz-codex goes.
  const bool codex = finder("codex").ok();
  const bool claude = finder("claude").ok();
  const bool viruz = finder("viruz").ok();
  const bool traecli = finder("traecli").ok();
  const std::pair<const char*, bool> rows[] = {
      {"codex", codex},
      {"claude", claude},
      {"viruz", viruz},
      {"viruz-codex", viruz && codex},
      {"viruz-claude", viruz && claude},
      {"traecli", traecli},
  };

  std::vector<session::AgentOption> options;
  for (const auto& [kind, offered] : rows) {
    session::AgentConfig row;
    // BuiltInAgent fills row, so it must succeed before the fields are copied below; a failure
    // just skips the kind.
    if (!offered || !session::BuiltInAgent(kind, row)) continue;
    options.push_back({row.ID, row.Name, row.Kind, row.Command});
  }
  for (const session::AgentConfig& a : agents) {
    if (ParseAgentKind(ToLowerASCII(TrimUnicodeSpace(a.Kind))) != AgentKind::Custom) continue;
    std::string id = ToLowerASCII(TrimUnicodeSpace(a.ID));
    std::string name = TrimUnicodeSpace(a.Name);
    std::string command = TrimUnicodeSpace(a.Command);
    // Tested after trimming, so a name of spaces alone counts as empty.
    if (id.empty() || name.empty() || command.empty()) continue;
    options.push_back({id, name, AgentKindText(AgentKind::Custom), command});
  }
  return session::NormalizeAgentOptions(options);
}

std::vector<session::AgentOption> DetectAvailableAgentOptions(const std::vector<session::AgentConfig>& agents) {
  return DetectAvailableAgentOptions(agents, LookAgentExecutable);
}

}  // namespace kivo::agent
