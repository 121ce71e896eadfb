#pragma once
// The bot service: the bot records inside the settings service's record, the
// runtimes of the further bots (each with its own store, Manager, reply
// bridge, card notifier, message registry, headless renderers and front under
// /bots/<id>/), and the bot operations of the main front.
//
// Locks, in the order they are taken: createMu_ (only ever tried), then the
// settings lock (the settings service's), then what a Manager takes. The
// settings lock guards the record, runtimes_ and deleting_. Network requests
// (the configuration test, the app-name and owner lookups, the
// developer-console run) and a deleted bot's backup never run under the
// settings lock. A deletion is the one exception to the order: it takes the
// settings lock, briefly, inside its Manager's retirement, to write the
// record; nothing that holds the settings lock waits for a Manager's
// lifecycle lock (deletionMu_, taken first of all, keeps two deletions apart).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bot_backup.h"
#include "app/bot_runtime.h"
#include "app/config.h"
#include "app/env_bool.h"
#include "app/feishu_setup.h"
#include "app/settings_service.h"
#include "httpapi/bot_service.h"
#include "httpapi/lark_config_test.h"

namespace kivo::store {
class SQLite;
}

namespace kivo::app {

struct BotServiceDeps {
  std::shared_ptr<AppConfigService> settings;
  std::shared_ptr<httpapi::Server> mainServer;
  std::string dataDir;  // the instance directory
  std::shared_ptr<store::SQLite> defaultStore;
  std::string defaultUploads;
  std::string defaultSessionsDir;
  EnvLookup env = ProcessEnv;
  // The parts of a further bot, as for the main runtime (its card notifier
  // comes with the configuration it is given right after it is built).
  std::function<std::shared_ptr<ReplyBridge>(const Config& cfg, std::shared_ptr<session::Manager> manager,
                                             const std::string& uploads_dir)>
      newReplyBridge;
  // The configuration test of a bot's changed credentials.
  std::function<httpapi::LarkConfigTestResult(const httpapi::RuntimeConfig& cfg)> test;
  // The app's name as the platform reports it.
  std::function<Result<std::string>(const Context& ctx, const std::string& app_id, const std::string& app_secret)>
      appName;
  // The open id of the app owner with this e-mail address.
  std::function<Result<std::string>(const Context& ctx, const std::string& app_id, const std::string& app_secret,
                                    const std::string& email)>
      resolveOwner;
  // The developer-console run; empty: automatic creation is not available.
  FeishuSetupRunner setup;
  // The configuration test of a further bot's front, probing its Manager.
  std::function<std::shared_ptr<httpapi::LarkConfigTester>(std::shared_ptr<session::Manager> manager)> frontTester;
  // Ends when the service stops: the app-name lookups and a creation or app
  // listing still running end with it, so that nothing holds up the stop.
  Context lifetime = Context::Background();
  // The backup of a bot being deleted; empty: BackupBot. Tests hold it here.
  std::function<BotBackupResult(const Context& ctx, store::SQLite& db, const std::string& dataDir,
                                const std::string& baseDir, const std::string& uploadsDir, const BotConfig& bot,
                                const std::vector<session::Session>& sessions)>
      backup;
};

// The permission probe of a front's configuration test: the Manager's newest bound chat.
std::shared_ptr<httpapi::LarkGroupPermissionProbe> NewManagerProbe(std::shared_ptr<session::Manager> manager);

class AppBotService final : public httpapi::BotService, public BotReapplier {
 public:
  explicit AppBotService(BotServiceDeps deps);
  ~AppBotService() override;

  // Migrates a single legacy bot into the list, applies "default" to the main
  // runtime, builds every further bot and retires the main runtime when the
  // list lacks "default". The first failure is returned.
  Error Start();
  // Stops every bridge, the further bots' renderers and stores.
  void Close();
  // Asks every bot's app name once, each with a 15 s limit, and stores the
  // names found; failures are dropped. Runs on the caller's thread and
  // returns soon after the service's lifetime ends.
  void RefreshAppNames();
  std::vector<httpapi::BotConnectionStatus> ConnectionStatuses();

  httpapi::Handler BotHandler(const std::string& id) override;
  Result<httpapi::BotConfig> CreateBot(const httpapi::BotCreationContext& ctx, const httpapi::BotConfig& bot) override;
  Result<httpapi::BotDeletion> DeleteBot(const Context& ctx, const std::string& id) override;
  std::vector<httpapi::BotConfig> ListBots() override;
  Result<std::vector<httpapi::FeishuApp>> ListFeishuApps(const httpapi::BotCreationContext& ctx) override;
  Result<httpapi::BotDeletionPreview> PreviewBotDeletion(const Context& ctx, const std::string& id) override;
  Result<httpapi::BotConfig> SaveBot(const Context& ctx, const httpapi::BotConfig& bot) override;

  // Called by the settings service with the settings lock held.
  Error ApplyGlobal(const Config& cfg) override;

 private:
  // Methods named ...Locked expect the settings lock held.
  std::vector<BotConfig> listBotsLocked() const;
  Result<BotRuntime> startBotLocked(const Config& cfg, const BotConfig& bot);
  Error applyBotLocked(const Config& cfg, const BotConfig& bot, bool credentials_changed);
  std::string botDir(const std::string& id) const;

  std::mutex createMu_;  // only ever tried
  std::mutex deletionMu_;  // one deletion at a time, held across its backup
  BotServiceDeps deps_;
  std::map<std::string, BotRuntime> runtimes_;  // under the settings lock
  // The bot whose deletion runs (its backup outside the settings lock): a
  // save of it is refused meanwhile. Under the settings lock.
  std::string deleting_;
};

}  // namespace kivo::app
