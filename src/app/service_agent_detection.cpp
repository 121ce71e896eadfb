/*
 * Carries agent detection between the application's records and the agent catalogue: the
 * configured agents go in converted by ToSession, and the options found are copied back field by
 * field.
 */
#include "app/service_agent_detection.h"

#include "agent/agent_catalogue.h"
#include "agent/agent_lookup.h"
#include "app/settings_service_records.h"

namespace kivo::app {

bool OnSearchPath(const std::string& program) { return agent::LookAgentExecutable(program).ok(); }

std::vector<AgentOption> DetectAvailableAgentOptions(const std::vector<AgentConfig>& agents,
                                                     const ProgramFinder& found) {
  // The detection wants text or an error where found only says yes or no, so the name itself is
  // the result.
  auto finder = [&](const std::string& name) -> Result<std::string> {
    if (found(name)) return name;
    return Error::New("exec: \"" + name + "\": executable file not found in $PATH");
  };
  std::vector<AgentOption> out;
  for (const auto& o : agent::DetectAvailableAgentOptions(ToSession(agents), finder)) {
    out.push_back({o.ID, o.Label, o.Kind, o.Command});
  }
  return out;
}

}  // namespace kivo::app
