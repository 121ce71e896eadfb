#include "app/service_agent_detection.h"

#include <set>

#include "app/config_agents.h"
#include "common/process.h"
#include "common/strings.h"

namespace kivo::app {

bool OnSearchPath(const std::string& program) { return LookPath(program).ok(); }

std::vector<AgentOption> DetectAvailableAgentOptions(const std::vector<AgentConfig>& agents,
                                                     const ProgramFinder& found) {
  const bool codex = found("codex");
  const bool claude = found("claude");
  const bool viruz = found("viruz");
  const bool traecli = found("traecli");
  const std::pair<const char*, bool> builtins[] = {
      {kAgentKindCodex, codex},
      {kAgentKindClaude, claude},
      {kAgentKindViruz, viruz},
      {kAgentKindViruzCodex, viruz && codex},
      {kAgentKindViruzClaude, viruz && claude},
      {kAgentKindTraecli, traecli},
  };

  std::vector<AgentOption> candidates;
  for (const auto& [id, present] : builtins) {
    if (!present) continue;
    const AgentConfig a = *BuiltinAgent(id);
    candidates.push_back({a.ID, a.Name, a.Kind, a.Command});
  }
  for (const AgentConfig& a : agents) {
    if (ToLowerASCII(TrimUnicodeSpace(a.Kind)) != kAgentKindCustom) continue;
    candidates.push_back({a.ID, a.Name, a.Kind, a.Command});
  }

  std::vector<AgentOption> out;
  std::set<std::string> ids;
  for (AgentOption o : candidates) {
    o.ID = ToLowerASCII(TrimUnicodeSpace(o.ID));
    o.Kind = ToLowerASCII(TrimUnicodeSpace(o.Kind));
    o.Label = TrimUnicodeSpace(o.Label);
    o.Command = TrimUnicodeSpace(o.Command);
    if (o.ID.empty() || o.Label.empty() || o.Command.empty()) continue;
    if (!IsAgentKind(o.Kind) || !ids.insert(o.ID).second) continue;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace kivo::app
