#pragma once
// The bot operations of the main front, and the records the bots routes show
// and take. Only the main front has a bot service; every further bot's front
// answers the bots routes with the plain not-found reply.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "httpapi/bot_config.h"
#include "httpapi/bot_creation.h"
#include "httpapi/http.h"

namespace kivo::httpapi {


// JSON: {"sessions", "running"}.
struct BotDeletionPreview {
  int Sessions = 0;
  int Running = 0;
};

// JSON: {"backup_path", "warning" (left out when empty)}.
struct BotDeletion {
  std::string BackupPath;
  std::string Warning;
};

// One configured bot and the state of its event connection as its reply bridge
// reports it ("unconfigured", "connecting", "stopped", ...).
// JSON: {"id", "name", "status"}.
struct BotConnectionStatus {
  std::string ID;
  std::string Name;
  std::string Status;
};

class BotService {
 public:
  virtual ~BotService() = default;
  // The handler of that bot's front (its access gate); empty for an unknown id.
  virtual Handler BotHandler(const std::string& id) = 0;
  virtual Result<BotConfig> CreateBot(const BotCreationContext& ctx, const BotConfig& bot) = 0;
  virtual Result<BotDeletion> DeleteBot(const Context& ctx, const std::string& id) = 0;
  // Secrets included: the route decides whom it shows them to.
  virtual std::vector<BotConfig> ListBots() = 0;
  virtual Result<std::vector<FeishuApp>> ListFeishuApps(const BotCreationContext& ctx) = 0;
  virtual Result<BotDeletionPreview> PreviewBotDeletion(const Context& ctx, const std::string& id) = 0;
  virtual Result<BotConfig> SaveBot(const Context& ctx, const BotConfig& bot) = 0;
};

}  // namespace kivo::httpapi
