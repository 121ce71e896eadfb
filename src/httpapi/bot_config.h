#pragma once
// One bot as the configuration file keeps it and the bots routes show and take
// it. JSON (routes): {"id", "name", "app_name", "app_id", "app_secret" (left out
// when empty), "receive_id" (left out when empty), "default_agent_id",
// "default_workspace_dir", "system_prompt"}.

#include <string>

namespace kivo::httpapi {

struct BotConfig {
  std::string ID;
  std::string Name;
  std::string AppName;
  std::string AppID;
  std::string AppSecret;
  std::string ReceiveID;
  std::string DefaultAgentID;
  std::string DefaultWorkspaceDir;
  std::string SystemPrompt;
  bool operator==(const BotConfig&) const = default;
};

}  // namespace kivo::httpapi
