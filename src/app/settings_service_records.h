#pragma once
// The configuration file's records as the session runtime and the HTTP front
// know them, and back. Each side keeps records of its own so that neither
// depends on the application shell.

#include <map>
#include <string>
#include <vector>

#include "app/config.h"
#include "httpapi/config_service.h"
#include "session/agent_config.h"

namespace kivo::app {

session::AgentConfig ToSession(const AgentConfig& a);
std::vector<session::AgentConfig> ToSession(const std::vector<AgentConfig>& agents);
std::vector<session::AgentOption> ToSession(const std::vector<AgentOption>& options);
std::vector<session::WorkspaceOption> ToSession(const std::vector<WorkspaceOption>& options);

std::vector<AgentConfig> FromSession(const std::vector<session::AgentConfig>& agents);
std::vector<WorkspaceOption> FromSession(const std::vector<session::WorkspaceOption>& options);

std::vector<httpapi::LarkNotifyDropLineRule> ToFront(const std::vector<LarkNotifyDropLineRule>& rules);

std::vector<LarkNotifyDropLineRule> FromFront(const std::vector<httpapi::LarkNotifyDropLineRule>& rules);

}  // namespace kivo::app
