#pragma once
// The agent list of the configuration: built-in agents, the one-time migrations of
// older files, the default agent's legacy fields and the checks of a settings change.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "common/error.h"

namespace kivo::app {

// The agents that can run on this machine among the given ones.
using AgentDetector = std::function<std::vector<AgentOption>(const std::vector<AgentConfig>&)>;

// codex, claude, viruz, viruz-codex, viruz-claude, traecli: id equals kind.
const std::vector<AgentConfig>& BuiltinAgents();
std::optional<AgentConfig> BuiltinAgent(std::string_view id);
// One of the six built-in kinds or "custom".
bool IsAgentKind(std::string_view kind);

// Trimmed and lower-cased; the earlier names "aiden", "aiden-codex" and "aiden-claude"
// become the viruz ids they always meant.
std::string CanonicalAgentID(std::string_view id);

// The first agent whose id matches (trimmed, any case, earlier names included), as
// stored; an empty record when none does.
AgentConfig AgentConfigByID(const std::vector<AgentConfig>& agents, std::string_view id);

// Brings an older agent list and default agent to the current form: a legacy custom
// command becomes an agent, missing built-in agents are inserted at their places,
// entries are cleaned, the default agent is chosen and the legacy fields follow it.
// True when the list or one of the default-agent fields changed.
bool MigrateAgentDefinitions(Config& cfg);

// Without a default agent, takes the first detected built-in agent. True when it did.
bool AutoSelectFirstUseAgent(const std::vector<AgentOption>& detected, Config& cfg);

// agent_name, agent_kind and agent_command from the default agent, empty without one.
void SyncLegacyDefaultAgent(Config& cfg);

// The cleaned list of a settings change, or the message to show.
Result<std::vector<AgentConfig>> ValidateAgentList(const std::vector<AgentConfig>& agents);

// The default agent when it exists and can run here, or the message to show.
Result<AgentConfig> ValidateDefaultAgent(const std::vector<AgentConfig>& agents, std::string_view id,
                                         const AgentDetector& detect);

}  // namespace kivo::app
