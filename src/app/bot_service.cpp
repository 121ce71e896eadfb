/*
 * Runs several bots in one process: the default bot lives on the main runtime that the settings
 * service holds, and further bots get a runtime of their own in runtimes_, keyed by id. Start
 * turns the stored record into running bots, ApplyGlobal pushes a changed record into them, and
 * Close stops them. The list, handler and status calls read the same record and map, so they take
 * the settings lock first. Methods ending in Locked rely on the caller for that lock. Record
 * changes are written to storage before the copy in memory is replaced.
 */
#include "app/bot_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <filesystem>

#include "app/bot_backup.h"
#include "app/bot_records.h"
#include "app/environment_checker.h"
#include "app/service_card_notifier.h"
#include "app/settings_service_apply.h"
#include "common/log.h"
#include "httpapi/server.h"
#include "store/sqlite_store.h"

namespace kivo::app {
namespace {

constexpr auto kAppNameTimeout = std::chrono::seconds(15);

// The probe of a further bot's configuration test: the newest chat of its own sessions.
class ManagerProbe final : public httpapi::LarkGroupPermissionProbe {
 public:
  explicit ManagerProbe(std::shared_ptr<session::Manager> m) : m_(std::move(m)) {}
  std::string LatestLarkChatID() const override { return m_->LatestLarkChatID(); }

 private:
  std::shared_ptr<session::Manager> m_;
};

// Creating a directory that already exists is no error, so the chmod also narrows one left by an
// earlier run. Only the last path component gets mode 0700; parents created on the way keep their
// default mode.
Error MakePrivateDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::New("mkdir " + dir + ": " + ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return Error::New("chmod " + dir + ": " + std::strerror(errno));
  return Error();
}

}  // namespace

std::shared_ptr<httpapi::LarkGroupPermissionProbe> NewManagerProbe(std::shared_ptr<session::Manager> m) {
  return std::make_shared<ManagerProbe>(std::move(m));
}

AppBotService::AppBotService(BotServiceDeps deps) : deps_(std::move(deps)) {}

AppBotService::~AppBotService() = default;

// For data directory /d and id b1 this gives /d/bots/b1, under which startBotLocked places
// kivo.db, data/uploads and data/sessions.
std::string AppBotService::botDir(const std::string& id) const { return deps_.dataDir + "/bots/" + id; }

Error AppBotService::Start() {
  AppConfigService& settings = *deps_.settings;
  // A deletion that a kill cut short left an unfinished backup.
  RemoveUnfinishedBackups(deps_.dataDir);
  // Held until Start returns, so no handler or status call sees runtimes_ half filled.
  std::lock_guard lk(settings.SettingsLock());
  Config cfg = settings.RecordLocked();
  // Credentials that come from the environment belong to this run only, so
  // they never become a stored bot record.
  bool overridden = false;
  for (const std::string& key : settings.OverriddenKeysLocked()) {
    if (key == "lark_app_id" || key == "lark_app_secret") overridden = true;
  }
  // Tests for an absent list, not an empty one: a stored empty list means there are no bots and
  // must not bring the legacy bot back.
  if (!cfg.Bots && !cfg.LarkAppID.empty() && !overridden) {
    BotConfig legacy;
    legacy.ID = kDefaultBotID;
    legacy.Name = "Kivo";
    legacy.AppID = cfg.LarkAppID;
    legacy.AppSecret = cfg.LarkAppSecret;
    legacy.ReceiveID = cfg.LarkNotifyReceiveID;
    legacy.DefaultAgentID = cfg.DefaultAgentID;
    legacy.DefaultWorkspaceDir = cfg.DefaultWorkspaceDir;
    cfg.Bots = std::vector<BotConfig>{legacy};
    // If the write fails, the record in memory stays as it was, so the two do not drift apart.
    if (Error err = settings.WriteConfigLocked(cfg)) return err;
    settings.ReplaceRecordLocked(cfg);
  }
  bool has_default = false;
  for (const BotConfig& bot : cfg.Bots.value_or(std::vector<BotConfig>{})) {
    // The id becomes a directory name and a URL prefix, so it is checked before either is built
    // from it.
    if (!ValidBotID(bot.ID)) return Error::New("无效机器人 ID：" + bot.ID);
    if (bot.ID == kDefaultBotID) {
      has_default = true;
      // The main runtime already exists here, so it is told its credentials did not change, while
      // startBotLocked passes true for a runtime it has just built.
      if (settings.MainManager()) {
        if (Error err = ApplyRuntimeConfig(*settings.MainManager(), settings.MainBridge(), false,
                                           BotEffectiveConfig(cfg, bot), settings.ApplyDeps())) {
          return err;
        }
      }
      continue;
    }
    auto rt = startBotLocked(cfg, bot);
    // Ends the start at the first bot that fails. Runtimes built before it stay in runtimes_,
    // where Close finds them.
    if (!rt) return rt.error();
    runtimes_[bot.ID] = std::move(*rt);
  }
  // A list holding only b1 retires the main runtime. With no list at all it stays up, since
  // credentials from the environment may be running a bot that has no record.
  if (cfg.Bots && !has_default && settings.MainManager()) {
    // Nothing stored is removed here: only deleting the default bot does that, after its backup.
    // A session of the unused default bot that fails to close does not stop the bots above.
    (void)settings.MainManager()->Retire(Context::Background(), nullptr, false);
  }
  // Without this a chat gets its reactions but never a card, and nothing says why.
  LogCardNotifierGaps(cfg);
  return Error();
}

void AppBotService::Close() {
  std::lock_guard lk(deps_.settings->SettingsLock());
  if (deps_.settings->MainBridge()) deps_.settings->MainBridge()->Stop();
  // Each manager is shut down before the rest of its runtime is closed, the same order as in the
  // failure paths of startBotLocked.
  for (auto& [id, rt] : runtimes_) {
    if (rt.manager) rt.manager->Shutdown();
    CloseBotRuntime(rt);
  }
}

// Builds one further bot from its directory upwards: folders, store, runtime, configuration, then
// HTTP front. The caller puts the result into runtimes_; on an error nothing is handed over, so
// whatever is already running must be stopped here.
Result<BotRuntime> AppBotService::startBotLocked(const Config& cfg, const BotConfig& bot) {
  const std::string dir = botDir(bot.ID);
  const std::string uploads = dir + "/data/uploads";
  // data holds the bot's session files and uploads: private from its first creation.
  if (Error err = MakePrivateDirs(dir + "/data")) return err;
  if (Error err = MakePrivateDirs(uploads)) return err;
  auto opened = store::SQLite::Open(dir + "/kivo.db");
  if (!opened) return Error::Wrap("open session store " + dir + "/kivo.db", opened.error());

  // Building and the ApplyRuntimeConfig call below use this same value, so the runtime is not
  // built from one configuration and then given another.
  const Config effective = BotEffectiveConfig(cfg, bot);
  BotRuntimeSpec spec;
  // From here the runtime shares ownership of the store; the failures above return before anything
  // has been started.
  spec.store = std::shared_ptr<store::SQLite>(std::move(*opened));
  spec.uploadsDir = uploads;
  spec.recoveryDir = dir + "/data/sessions";
  spec.pathPrefix = "/bots/" + bot.ID;
  spec.cfg = effective;
  spec.env = deps_.env;
  spec.newReplyBridge = deps_.newReplyBridge;
  BotRuntime rt = BuildBotRuntime(spec);
  // The further bot's renderers take the main server's launch tokens instead of a set of their
  // own.
  if (deps_.mainServer) rt.renderers->SetLaunchTokens(deps_.mainServer->LaunchTokens());

  // Passing true makes this first application count as a credential change, since the new runtime
  // has had no configuration applied yet.
  if (Error err = ApplyRuntimeConfig(*rt.manager, rt.bridge, true, effective, deps_.settings->ApplyDeps())) {
    rt.manager->Shutdown();
    CloseBotRuntime(rt);
    return err;
  }
  // The front comes last, so BotHandler can hand out a handler only for a bot whose configuration
  // was accepted.
  auto front = httpapi::NewServer(rt.manager, uploads, deps_.settings);
  if (!front) {
    rt.manager->Shutdown();
    CloseBotRuntime(rt);
    return front.error();
  }
  rt.server = *front;
  if (deps_.frontTester) rt.server->SetLarkConfigTester(deps_.frontTester(rt.manager));
  rt.server->SetEnvironmentChecker(NewServiceEnvironmentChecker());
  return rt;
}

// Routes a configuration to the runtime that serves the bot. A bot without a running runtime
// counts as success: the record alone has changed, and there is nothing live to update.
Error AppBotService::applyBotLocked(const Config& cfg, const BotConfig& bot, bool credentials_changed) {
  AppConfigService& settings = *deps_.settings;
  if (bot.ID == kDefaultBotID) {
    if (!settings.MainManager()) return Error();
    return ApplyRuntimeConfig(*settings.MainManager(), settings.MainBridge(), credentials_changed,
                              BotEffectiveConfig(cfg, bot), settings.ApplyDeps());
  }
  auto it = runtimes_.find(bot.ID);
  if (it == runtimes_.end()) return Error();
  return ApplyRuntimeConfig(*it->second.manager, it->second.bridge, credentials_changed, BotEffectiveConfig(cfg, bot),
                            settings.ApplyDeps());
}

// Stops at the first failure, so bots earlier in the list already run with the new configuration
// when an error comes back. Credentials count as unchanged here.
Error AppBotService::ApplyGlobal(const Config& cfg) {
  for (const BotConfig& bot : cfg.Bots.value_or(std::vector<BotConfig>{})) {
    if (Error err = applyBotLocked(cfg, bot, false)) return err;
  }
  return Error();
}

// The default bot's credentials and receiver are kept at the top level of the record, so they
// replace whatever its list entry holds. The result is a copy that stays valid after the lock is
// released.
std::vector<BotConfig> AppBotService::listBotsLocked() const {
  const Config& cfg = deps_.settings->RecordLocked();
  std::vector<BotConfig> out = cfg.Bots.value_or(std::vector<BotConfig>{});
  for (BotConfig& b : out) {
    if (b.ID != kDefaultBotID) continue;
    b.AppID = cfg.LarkAppID;
    b.AppSecret = cfg.LarkAppSecret;
    b.ReceiveID = cfg.LarkNotifyReceiveID;
  }
  return out;
}

std::vector<httpapi::BotConfig> AppBotService::ListBots() {
  std::lock_guard lk(deps_.settings->SettingsLock());
  return listBotsLocked();
}

httpapi::Handler AppBotService::BotHandler(const std::string& id) {
  std::lock_guard lk(deps_.settings->SettingsLock());
  // The default bot has no entry in runtimes_; it is served by the main server, and only while the
  // list names it. A null handler means that no such bot is being served.
  if (id == kDefaultBotID) {
    for (const BotConfig& b : deps_.settings->RecordLocked().Bots.value_or(std::vector<BotConfig>{})) {
      if (b.ID == kDefaultBotID && deps_.mainServer) return deps_.mainServer->GetHandler();
    }
    return nullptr;
  }
  auto it = runtimes_.find(id);
  if (it == runtimes_.end() || !it->second.server) return nullptr;
  return it->second.server->GetHandler();
}

std::vector<httpapi::BotConnectionStatus> AppBotService::ConnectionStatuses() {
  std::lock_guard lk(deps_.settings->SettingsLock());
  std::vector<httpapi::BotConnectionStatus> out;
  const Config& cfg = deps_.settings->RecordLocked();
  if (!cfg.Bots) {
    // A run whose credentials came from the environment has a bot without a record.
    const auto& bridge = deps_.settings->MainBridge();
    if (bridge && bridge->Available()) out.push_back({kDefaultBotID, "", bridge->ConnectionStatus()});
    return out;
  }
  for (const BotConfig& b : *cfg.Bots) {
    std::shared_ptr<ReplyBridge> bridge;
    if (b.ID == kDefaultBotID) {
      bridge = deps_.settings->MainBridge();
    } else if (auto it = runtimes_.find(b.ID); it != runtimes_.end()) {
      bridge = it->second.bridge;
    }
    // A bot without a bridge, such as one in the list with no runtime, is still reported, as
    // "unconfigured".
    out.push_back({b.ID, b.Name, bridge ? bridge->ConnectionStatus() : "unconfigured"});
  }
  return out;
}

// Works on a snapshot: the list is copied under the lock, each lookup runs without it, and the
// lock is taken again to merge the name into the record as it is by then.
void AppBotService::RefreshAppNames() {
  std::vector<BotConfig> bots;
  {
    std::lock_guard lk(deps_.settings->SettingsLock());
    bots = listBotsLocked();
  }
  if (!deps_.appName) return;
  for (const BotConfig& bot : bots) {
    if (deps_.lifetime.Done()) return;
    // The lookup ends at whichever comes first, the 15 seconds or the end of the service's
    // lifetime.
    auto [ctx, cancel] = Context::WithTimeout(deps_.lifetime, kAppNameTimeout);
    auto name = deps_.appName(ctx, bot.AppID, bot.AppSecret);
    cancel();
    if (!name) {
      log::Printf("bot app name refresh failed id={}: {}", bot.ID, name.error().message());
      continue;
    }
    // An empty answer leaves the stored name alone.
    if (name->empty()) continue;
    AppConfigService& settings = *deps_.settings;
    std::lock_guard lk(settings.SettingsLock());
    // Read afresh, because the record may have been saved during the request; writing back the
    // snapshot would undo that save.
    Config next = settings.RecordLocked();
    if (!next.Bots) continue;
    for (BotConfig& b : *next.Bots) {
      // A record whose app changed meanwhile keeps its own name.
      const std::string& app_id = b.ID == kDefaultBotID ? next.LarkAppID : b.AppID;
      if (b.ID == bot.ID && app_id == bot.AppID) b.AppName = *name;
    }
    if (Error err = settings.WriteConfigLocked(next)) {
      log::Printf("bot app name refresh failed id={}: {}", bot.ID, err.message());
      continue;
    }
    settings.ReplaceRecordLocked(next);
    // The running manager gets the new name too, so it need not wait for a restart. A bot whose
    // runtime is gone by now is skipped.
    if (bot.ID == kDefaultBotID) {
      if (settings.MainManager()) ApplyAgentLarkIdentity(*settings.MainManager(), next);
    } else if (auto it = runtimes_.find(bot.ID); it != runtimes_.end()) {
      for (const BotConfig& b : *next.Bots) {
        if (b.ID == bot.ID) ApplyAgentLarkIdentity(*it->second.manager, BotEffectiveConfig(next, b));
      }
    }
  }
}

}  // namespace kivo::app
