// Deleting a bot: the preview the console confirms, and the deletion that
// backs the bot up inside its Manager's retirement check, so that no session
// is created or revived between the backup and the point of no return. The
// settings lock is held only to read the bot and to write the record: the
// backup, which may take minutes, holds up nothing but this bot.

#include <filesystem>
#include <optional>
#include <set>

#include "app/bot_backup.h"
#include "app/bot_records.h"
#include "app/bot_service.h"
#include "common/log.h"
#include "store/sqlite_store.h"

namespace kivo::app {
namespace {

Error RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::New("remove " + path + ": " + ec.message());
  return Error();
}

}  // namespace

Result<httpapi::BotDeletionPreview> AppBotService::PreviewBotDeletion(const Context& ctx, const std::string& id) {
  std::lock_guard lk(deps_.settings->SettingsLock());
  bool found = false;
  for (const BotConfig& b : deps_.settings->RecordLocked().Bots.value_or(std::vector<BotConfig>{})) {
    if (b.ID == id) found = true;
  }
  std::shared_ptr<store::SQLite> db;
  std::shared_ptr<session::Manager> manager;
  if (id == kDefaultBotID) {
    db = deps_.defaultStore;
    manager = deps_.settings->MainManager();
  } else if (auto it = runtimes_.find(id); it != runtimes_.end()) {
    db = it->second.store;
    manager = it->second.manager;
  }
  if (!found || !db) return Error::New("机器人不存在或数据不可用");
  auto sessions = db->ListSessions(ctx);
  if (!sessions) return sessions.error();
  // A live session's status is its runtime's: the store has it a moment later.
  std::set<std::string> running;
  if (manager) {
    auto active = manager->ListSessions(ctx);
    if (!active) return active.error();
    for (const session::Session& s : *active) {
      if (s.Status == session::SessionStatus::kRunning) running.insert(s.ID);
    }
  }
  httpapi::BotDeletionPreview preview;
  for (const session::Session& s : *sessions) {
    preview.Sessions++;
    const bool is_running =
        manager ? running.count(s.ID) != 0 : s.Live && s.Status == session::SessionStatus::kRunning;
    if (is_running) preview.Running++;
  }
  return preview;
}

Result<httpapi::BotDeletion> AppBotService::DeleteBot(const Context& ctx, const std::string& id) {
  AppConfigService& settings = *deps_.settings;
  // A second deletion waits here, holding nothing the fronts need.
  std::lock_guard one_at_a_time(deletionMu_);

  std::optional<BotConfig> bot;
  const bool is_default = id == kDefaultBotID;
  std::shared_ptr<session::Manager> manager;
  std::shared_ptr<ReplyBridge> bridge;
  std::shared_ptr<store::SQLite> db;
  std::shared_ptr<HeadlessBrowserManager> renderers;
  std::string base_dir, uploads_dir;
  {
    std::lock_guard lk(settings.SettingsLock());
    for (const BotConfig& b : settings.RecordLocked().Bots.value_or(std::vector<BotConfig>{})) {
      if (b.ID == id) bot = b;
    }
    if (!ValidBotID(id) || !bot) return Error::New("机器人不存在或已删除");
    if (is_default) {
      manager = settings.MainManager();
      bridge = settings.MainBridge();
      db = deps_.defaultStore;
      base_dir = deps_.dataDir;
      uploads_dir = deps_.defaultUploads.empty() ? deps_.dataDir + "/data/uploads" : deps_.defaultUploads;
    } else if (auto it = runtimes_.find(id); it != runtimes_.end()) {
      manager = it->second.manager;
      bridge = it->second.bridge;
      db = it->second.store;
      renderers = it->second.renderers;
      base_dir = botDir(id);
      uploads_dir = base_dir + "/data/uploads";
    }
    if (!manager || !db) return Error::New("机器人数据不可用，未执行删除");
    // From here until the deletion ends, a save of this bot is refused.
    deleting_ = id;
  }
  struct Unmark {
    AppBotService* self;
    ~Unmark() {
      std::lock_guard lk(self->deps_.settings->SettingsLock());
      self->deleting_.clear();
    }
  } unmark{this};
  // What an earlier deletion left unfinished, failed or cut short by a kill, goes before this one writes.
  RemoveUnfinishedBackups(deps_.dataDir);

  httpapi::BotDeletion deletion;
  std::vector<session::Session> listed;
  bool done = false;
  auto check = [&]() -> Error {
    auto sessions = db->ListSessions(ctx);
    if (!sessions) return sessions.error();
    listed = *sessions;
    for (const session::Session& s : listed) {
      if (!SafeSessionDataID(s.ID)) return Error::New("无效会话 ID，未执行删除");
    }
    // The backup runs outside the settings lock: every front, and every other
    // bot, goes on being served while it copies the files.
    BotBackupResult backup = deps_.backup
                                 ? deps_.backup(ctx, *db, deps_.dataDir, base_dir, uploads_dir, *bot, listed)
                                 : BackupBot(ctx, *db, deps_.dataDir, base_dir, uploads_dir, *bot, listed);
    deletion.BackupPath = backup.Path;
    if (backup.Err) return Error::WithCause("备份失败，未删除机器人：" + backup.Err.message(), backup.Err);
    if (Error err = ctx.Err()) return err;
    // The record may have changed meanwhile (other bots, the settings): the
    // bot leaves it as it stands now.
    std::lock_guard lk(settings.SettingsLock());
    Config next = settings.RecordLocked();
    std::vector<BotConfig> kept;
    for (const BotConfig& b : next.Bots.value_or(std::vector<BotConfig>{})) {
      if (b.ID != id) kept.push_back(b);
    }
    next.Bots = kept;
    if (is_default) {
      next.LarkAppID.clear();
      next.LarkAppSecret.clear();
      next.LarkNotifyReceiveID.clear();
    }
    if (Error err = settings.WriteConfigLocked(next)) return err;
    settings.ReplaceRecordLocked(next);
    done = true;
    if (bridge) bridge->Retire();
    return Error();
  };
  // Past the point of no return the stored sessions go even when the request is cancelled.
  Error retired = manager->Retire(Context::Background(), check, true);
  if (!done) return retired;

  std::vector<Error> errs{retired};
  if (!is_default) {
    {
      std::lock_guard lk(settings.SettingsLock());
      runtimes_.erase(id);
    }
    if (renderers) renderers->StopAll();
    errs.push_back(db->Close());
  }
  errs.push_back(RemoveTree(base_dir + "/data/sessions"));
  for (const session::Session& s : listed) errs.push_back(RemoveTree(uploads_dir + "/" + s.ID));
  if (Error joined = Error::Join(errs)) {
    deletion.Warning = "机器人已删除，部分本地数据清理失败；备份位于 " + deletion.BackupPath;
    log::Printf("bot delete cleanup id={}: {}", id, joined.message());
  }
  log::Printf("bot deleted id={} backup={}", id, deletion.BackupPath);
  return deletion;
}

}  // namespace kivo::app
