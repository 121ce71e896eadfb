// Saving a bot by hand, creating one through the developer console, and
// listing the owner's apps.

#include "app/bot_records.h"
#include "app/bot_service.h"
#include "app/config_agents.h"
#include "app/config_workspace_dir.h"
#include "common/log.h"
#include "common/strings.h"

namespace kivo::app {
namespace {

const char* kSetupUnavailable = "自动创建机器人尚不可用，请使用“手动填写”添加机器人";
const char* kBeingDeleted = "机器人正在删除，无法保存";

}  // namespace

// Works in two locked phases with the slow connection test between them, so other users of the
// settings are not held up. The first takes a snapshot, which is checked unlocked; the second
// reads the record again, merges the bot into it and holds the lock to the end. There the file is
// written first, then the runtime is started or updated, and the record in memory is replaced
// last, so a runtime failure can still be undone from it.
Result<httpapi::BotConfig> AppBotService::SaveBot(const Context& ctx, const httpapi::BotConfig& request) {
  AppConfigService& settings = *deps_.settings;
  if (Error err = ValidateBotSystemPrompt(request.SystemPrompt)) return err;
  BotConfig bot = request;
  bot.Name = TrimUnicodeSpace(bot.Name);
  bot.AppID = TrimUnicodeSpace(bot.AppID);
  bot.AppSecret = TrimUnicodeSpace(bot.AppSecret);
  bot.ReceiveID = TrimUnicodeSpace(bot.ReceiveID);
  if (bot.Name.empty() || BotTextLength(bot.Name) > 40) return Error::New("机器人名称须为 1–40 个字符");

  Config copy;
  {
    std::lock_guard lk(settings.SettingsLock());
    // Both ids are empty when a new bot is saved and no deletion runs, so the empty case must be
    // ruled out first.
    if (!bot.ID.empty() && bot.ID == deleting_) return Error::New(kBeingDeleted);
    copy = settings.RecordLocked();
  }
  // The console never receives a stored secret: an empty one keeps it.
  const BotConfig* existing = nullptr;
  std::vector<BotConfig> listed = copy.Bots.value_or(std::vector<BotConfig>{});
  // The default bot's credentials are kept in the top-level Lark fields. They are copied over its
  // list entry so that the comparisons below see the current ones.
  for (BotConfig& b : listed) {
    if (b.ID == kDefaultBotID) {
      b.AppID = copy.LarkAppID;
      b.AppSecret = copy.LarkAppSecret;
      b.ReceiveID = copy.LarkNotifyReceiveID;
    }
  }
  for (const BotConfig& b : listed) {
    if (!bot.ID.empty() && b.ID == bot.ID) existing = &b;
  }
  // A secret belongs to one app, so it is kept only while the App ID stays the same. A new App ID
  // with an empty secret fails the next check.
  if (bot.AppSecret.empty() && existing && existing->AppID == bot.AppID) bot.AppSecret = existing->AppSecret;

  if (bot.AppID.empty() || bot.AppSecret.empty() || bot.ReceiveID.empty()) {
    return Error::New("请填写 App ID、App Secret 和通知接收 ID");
  }
  if (!bot.ID.empty() && !ValidBotID(bot.ID)) return Error::New("无效机器人 ID");

  auto agent = ValidateDefaultAgent(copy.Agents, bot.DefaultAgentID, settings.ApplyDeps().detect_agents);
  if (!agent) return agent.error();
  auto dir = ValidateDefaultWorkspaceDir(bot.DefaultWorkspaceDir);
  if (!dir) return dir.error();
  bot.DefaultWorkspaceDir = *dir;

  // A new bot's ID is still empty here, so it is compared with the listed bots under their own
  // ids.
  for (const BotConfig& b : listed) {
    if (b.ID != bot.ID && b.AppID == bot.AppID) return Error::New("此飞书应用已接入，不能重复创建机器人");
  }
  if (!bot.ID.empty() && !existing) return Error::New("机器人不存在");

  // A save that alters just the name, prompt, agent or directory leaves this false: it skips the
  // connection test and keeps the stored AppName.
  const bool changed = !existing || existing->AppID != bot.AppID || existing->AppSecret != bot.AppSecret ||
                       existing->ReceiveID != bot.ReceiveID;
  if (changed) {
    if (Error err = ctx.Err()) return err;
    httpapi::LarkConfigTestResult tested;
    if (deps_.test) tested = deps_.test(RuntimeConfigFromConfig(BotEffectiveConfig(copy, bot), settings.ApplyDeps()));
    if (!tested.OK) {
      // The first failed step supplies the message; the general one below serves when no step is
      // marked as failed.
      for (const httpapi::LarkConfigTestStep& step : tested.Steps) {
        if (!step.OK) return Error::New(step.Name + "：" + step.Message);
      }
      return Error::New("飞书连接验证失败");
    }
    if (deps_.appName) {
      auto name = deps_.appName(ctx, bot.AppID, bot.AppSecret);
      if (!name) return name.error();
      bot.AppName = *name;
    } else {
      bot.AppName.clear();
    }
  } else {
    bot.AppName = existing->AppName;
  }

  // Everything is checked again: the record may have changed while the test ran.
  std::lock_guard lk(settings.SettingsLock());
  // The merge starts from the record as it stands now, not from the snapshot, or changes saved
  // during the test would be lost.
  Config next = settings.RecordLocked();
  bool still_there = false;
  for (const BotConfig& b : next.Bots.value_or(std::vector<BotConfig>{})) {
    if (b.ID == bot.ID) still_there = true;
  }
  if (!bot.ID.empty() && !still_there) return Error::New("机器人已删除，请刷新页面");
  // A deletion may have begun during the test. DeleteBot sets its mark under this same lock, so
  // none can begin between here and the end of the save.
  if (!bot.ID.empty() && bot.ID == deleting_) return Error::New(kBeingDeleted);
  // The last look at cancellation: from here on the save runs to its end, so a cancelled request
  // cannot leave it half applied.
  if (Error err = ctx.Err()) return err;
  if (auto again = ValidateDefaultAgent(next.Agents, bot.DefaultAgentID, settings.ApplyDeps().detect_agents); !again) {
    return again.error();
  }
  for (const BotConfig& b : next.Bots.value_or(std::vector<BotConfig>{})) {
    const std::string& app_id = b.ID == kDefaultBotID ? next.LarkAppID : b.AppID;
    if (b.ID != bot.ID && app_id == bot.AppID) return Error::New("此飞书应用已接入");
  }
  if (bot.ID.empty()) {
    // A missing list differs from an empty one. Without a list the bot becomes the default; after
    // DeleteBot has removed the last bot the list is empty but present, and the next bot gets a
    // random id.
    if (!next.Bots) {
      bot.ID = kDefaultBotID;
    } else {
      auto id = NewBotID();
      if (!id) return id.error();
      bot.ID = *id;
    }
  }
  std::vector<BotConfig> list = next.Bots.value_or(std::vector<BotConfig>{});
  bool replaced = false;
  for (BotConfig& b : list) {
    if (b.ID == bot.ID) b = bot, replaced = true;
  }
  if (!replaced) list.push_back(bot);
  next.Bots = list;
  if (bot.ID == kDefaultBotID) {
    next.LarkAppID = bot.AppID;
    next.LarkAppSecret = bot.AppSecret;
    next.LarkNotifyReceiveID = bot.ReceiveID;
  }
  // A failure here returns before the runtime or the record in memory has been touched.
  if (Error err = settings.WriteConfigLocked(next)) return err;

  Error applied;
  // The default bot runs on the main runtime, not one in runtimes_, so it is always updated in
  // place. A listed bot without a runtime counts as new, and saving it tries to start one.
  const bool is_new_runtime = bot.ID != kDefaultBotID && !runtimes_.count(bot.ID);
  if (is_new_runtime) {
    auto rt = startBotLocked(next, bot);
    if (rt) {
      runtimes_[bot.ID] = std::move(*rt);
    } else {
      applied = rt.error();
    }
  } else {
    applied = applyBotLocked(next, bot, changed);
  }
  if (applied) {
    // The record in memory has not been replaced yet, so it still holds the state before this
    // save.
    const Config& before = settings.RecordLocked();
    // The save already failed with applied; this only tries to put the file back.
    (void)settings.WriteConfigLocked(before);
    // The runtime goes back to the configuration it ran with before this save.
    if (!is_new_runtime) {
      for (const BotConfig& b : listBotsLocked()) {
        if (b.ID != bot.ID) continue;
        if (Error rollback = applyBotLocked(before, b, changed)) {
          log::Printf("bot save rollback failed id={}: {}", bot.ID, rollback.message());
          return Error::Join(applied, rollback);
        }
      }
    }
    return applied;
  }
  settings.ReplaceRecordLocked(next);
  return bot;
}

// Runs the setup, looks up the owner and hands the result to SaveBot, which assigns the id. The
// request must therefore come without one. The lock is tried, not waited for, and is shared with
// ListFeishuApps: a second caller gets an error at once.
Result<httpapi::BotConfig> AppBotService::CreateBot(const httpapi::BotCreationContext& ctx,
                                                    const httpapi::BotConfig& request) {
  if (Error err = ValidateBotSystemPrompt(request.SystemPrompt)) return err;
  std::unique_lock creating(createMu_, std::try_to_lock);
  if (!creating.owns_lock()) return Error::New("已有机器人正在创建，请等待完成");
  if (!request.ID.empty() || TrimUnicodeSpace(request.Name).empty() || BotTextLength(request.Name) > 40) {
    return Error::New("请填写机器人名称");
  }
  // Agent and directory are checked before the setup, so that a bad value fails before an app has
  // been created for it. SaveBot checks both again.
  const Config current = deps_.settings->Current();
  auto agent = ValidateDefaultAgent(current.Agents, request.DefaultAgentID, deps_.settings->ApplyDeps().detect_agents);
  if (!agent) return agent.error();
  if (auto dir = ValidateDefaultWorkspaceDir(request.DefaultWorkspaceDir); !dir) return dir.error();
  if (!deps_.setup) return Error::New(kSetupUnavailable);

  // The creation, its verification steps too, ends with the request or with
  // the service, whichever goes first.
  httpapi::BotCreationContext run = ctx;
  auto [runCtx, endRun] = Context::WithCancelEither(ctx.Ctx, deps_.lifetime);
  struct EndRun {
    std::function<void()> fn;
    // Runs on every way out below, and not before SaveBot is done with runCtx.
    ~EndRun() { fn(); }
  } endRunOnReturn{endRun};
  run.Ctx = runCtx;
  // An empty App ID asks for a new app; a given one connects that app.
  auto app = deps_.setup(run, request.Name, deps_.dataDir, request.AppID.empty() ? "create" : "connect", request.AppID);
  if (!app) return app.error();
  httpapi::BotConfig bot = request;
  bot.AppID = app->AppID;
  bot.AppSecret = app->AppSecret;
  httpapi::ReportBotCreationProgress(ctx, "verifying", "应用已发布，正在验证身份和连接…", bot.AppID);
  // From here on the app exists, so the errors name its id and warn against creating it again.
  if (!deps_.resolveOwner) return Error::New("应用 " + bot.AppID + " 已上线，但获取开发者身份失败：不可用。请勿重复创建");
  auto owner = deps_.resolveOwner(runCtx, bot.AppID, bot.AppSecret, app->OwnerEmail);
  if (!owner) {
    return Error::WithCause("应用 " + bot.AppID + " 已上线，但获取开发者身份失败：" + owner.error().message() +
                                "。请勿重复创建",
                            owner.error());
  }
  bot.ReceiveID = *owner;
  // With no ID the bot counts as changed, so SaveBot tests the new credentials before it stores
  // them.
  auto saved = SaveBot(runCtx, bot);
  if (!saved) {
    return Error::WithCause(
        "应用 " + bot.AppID + " 已上线，但连接验证失败：" + saved.error().message() + "。请勿重复创建", saved.error());
  }
  return saved;
}

Result<std::vector<httpapi::FeishuApp>> AppBotService::ListFeishuApps(const httpapi::BotCreationContext& ctx) {
  std::unique_lock creating(createMu_, std::try_to_lock);
  if (!creating.owns_lock()) return Error::New("已有登录或创建任务正在进行，请等待完成");
  if (!deps_.setup) return Error::New(kSetupUnavailable);
  httpapi::BotCreationContext run = ctx;
  auto [runCtx, endRun] = Context::WithCancelEither(ctx.Ctx, deps_.lifetime);
  run.Ctx = runCtx;
  auto app = deps_.setup(run, "", deps_.dataDir, "list", "");
  // No return lies between the setup and this call, so it needs no guard as in CreateBot.
  endRun();
  if (!app) return app.error();
  return app->Apps;
}

}  // namespace kivo::app
