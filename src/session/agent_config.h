#pragma once
// Configured agents, selectable agent options and workspace directories, and
// the rules that clean them before the runtime uses them.

#include <string>
#include <vector>

#include "common/json.h"

namespace kivo::session {

struct AgentConfig {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Command;  // empty: no agent, sessions stay plain shells
};

struct AgentOption {
  std::string ID;
  std::string Label;
  std::string Kind;
  std::string Command;
};

struct WorkspaceOption {
  std::string Label;
  std::string Value;
  bool Default = false;
};

// The built-in agent of a kind ("codex", "claude", "viruz", "viruz-codex",
// "viruz-claude", "traecli"); false for any other kind.
bool BuiltInAgent(const std::string& kind, AgentConfig& out);
// The built-in kinds in catalogue order.
const std::vector<std::string>& BuiltInAgentKinds();
// The launch command of the built-in Viruz agent.
const std::string& BuiltInViruzCommand();

// Kind trimmed and lower-cased picks the row: a built-in kind takes its fixed
// id, name and command; "custom" keeps its own (name "自定义 Agent" when blank);
// any other kind gives an empty agent.
AgentConfig NormalizeAgentConfig(const AgentConfig& a);

// Ids and kinds trimmed and lower-cased, labels and commands trimmed; options
// with an empty id, label or command, a repeated id or an unknown kind dropped.
std::vector<AgentOption> NormalizeAgentOptions(const std::vector<AgentOption>& options);

// Labels and values trimmed; empty or repeated labels and repeated values
// dropped; values made absolute (kept as given when that fails).
std::vector<WorkspaceOption> NormalizeWorkspaceOptions(const std::vector<WorkspaceOption>& options);

Json AgentConfigToJson(const AgentConfig& a);
AgentConfig AgentConfigFromJson(const Json& j);
Json AgentOptionToJson(const AgentOption& o);
AgentOption AgentOptionFromJson(const Json& j);
Json WorkspaceOptionToJson(const WorkspaceOption& w);
WorkspaceOption WorkspaceOptionFromJson(const Json& j);

}  // namespace kivo::session
