#include "app/service_seams.h"

#include "app/service_agent_detection.h"

namespace kivo::app {

namespace {

const char kNotAvailable[] = "not available in this build";

}  // namespace

ServiceSeams DefaultServiceSeams() {
  ServiceSeams s;
  s.run_codex_notify = [](const std::vector<std::string>&) { return Error::New(kNotAvailable); };
  s.run_claude_stop_hook = [](std::istream&) { return Error::New(kNotAvailable); };
  s.ensure_agent_hooks = [](const std::string&) { return Error::New(kNotAvailable); };
  s.detect_agents = [](const std::vector<AgentConfig>& agents) {
    return DetectAvailableAgentOptions(agents);
  };
  // upgrade_agents, new_notifier and new_reply_bridge stay empty: the start-up
  // logs that the upgrade is not available and runs without cards and bridge.
  return s;
}

}  // namespace kivo::app
