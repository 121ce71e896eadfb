#pragma once
// Getting a Feishu app from the developer console: created and published,
// an existing one connected, or the owner's apps listed. The bot service calls
// it for CreateBot ("create", "connect") and ListFeishuApps ("list").

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "httpapi/bot_creation.h"

namespace kivo::app {

// The outcome of one run. JSON: {"app_id", "app_secret", "app_name",
// "owner_email", "apps" (left out when empty)}.
struct CreatedFeishuApp {
  std::string AppID;
  std::string AppSecret;
  std::string AppName;
  std::string OwnerEmail;
  std::vector<httpapi::FeishuApp> Apps;
};

// mode is "list", "connect" or "create"; dataDir holds the login profile.
using FeishuSetupRunner = std::function<Result<CreatedFeishuApp>(
    const httpapi::BotCreationContext& ctx, const std::string& appName, const std::string& dataDir,
    const std::string& mode, const std::string& existingAppID)>;

}  // namespace kivo::app
