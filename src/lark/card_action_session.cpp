// Card actions on the session as a whole: the refresh button, deleting the
// session, and the switches (auto refresh, auto summary, mention, assistant
// and developer mode).

#include <filesystem>
#include <functional>

#include "common/log.h"
#include "common/strings.h"
#include "common/timer.h"
#include "lark/card_action_values.h"
#include "lark/card_actions.h"
#include "lark/message_router.h"
#include "session/manager.h"

namespace kivo::lark {

namespace {

constexpr const char* kAssistantDeveloperOnly = "只有配置的开发者可以切换助理模式";
constexpr const char* kDeveloperModeDeveloperOnly = "只有配置的开发者可以切换开发者模式";
constexpr const char* kBotLeftChat = "会话已删除，机器人已退出群聊";
constexpr const char* kBotStayed = "会话已删除，但机器人移出群聊失败，请手动移除机器人";
constexpr const char* kDeleted = "会话已删除";

using Answer = LarkCardActions::Answer;

// What a switch's card patch comes to, for the log: what names the switch.
std::function<void(const Error&)> logToggle(std::string what, std::string sid, std::string cardID, bool enabled) {
  return [what = std::move(what), sid = std::move(sid), cardID = std::move(cardID), enabled](const Error& err) {
    if (err) {
      log::Printf("lark card {} toggle patch failed session={} message={} enabled={}: {}", what, sid, cardID,
                  enabled, err.message());
    } else {
      log::Printf("lark card {} toggled session={} message={} enabled={}", what, sid, cardID, enabled);
    }
  };
}

// A session id that names one folder inside the uploads directory.
bool plainFolderName(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

}  // namespace

Answer LarkCardActions::handleCardRefresh(const Json& value, const CardCallback& cb) {
  const std::string& cardID = cb.cardID;
  ResolvedCard r = resolveCardActionRuntimeWithMode(value, cb, true);
  if (r.warning) return r.warning;
  remember(r.sessionID, cardID);
  const int64_t updateNo = CardValueUpdateNo(value);
  Go([rt = r.runtime, sid = r.sessionID, cardID, updateNo] {
    if (Error err = rt->RefreshNotificationMessage(cardID, updateNo)) {
      log::Printf("lark card manual refresh failed session={} message={}: {}", sid, cardID, err.message());
      return;
    }
    log::Printf("lark card manual refresh session={} message={}", sid, cardID);
  });
  return info("刷新成功");
}

Answer LarkCardActions::handleCardDeleteSession(const Context& ctx, const Json& value, const CardCallback& cb) {
  if (auto refused = refuseUnlessDeveloper(cb.operatorOpenID)) return refused;
  ResolvedCard r = resolveCardActionRuntimeWithMode(value, cb, false);
  if (r.warning) return r.warning;
  const session::Session rec = r.runtime->Snapshot();
  std::string chat = TrimUnicodeSpace(rec.LarkChatID);
  if (chat.empty()) chat = TrimUnicodeSpace(cb.chatID);
  if (!chat.empty() && registry_) registry_->ForgetChat(chat, r.sessionID);
  if (Error err = manager_->DeleteSession(ctx, r.sessionID)) return err;
  // Only now: files of a session that is still there stay with it.
  if (!bridge_->UploadsDir().empty() && plainFolderName(r.sessionID)) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(bridge_->UploadsDir()) / r.sessionID, ec);
  }
  log::Printf("lark card deleted session={} message={} chat={}", r.sessionID, cb.cardID, chat);
  // A topic session shares its group with the chat's other topics: the bot stays.
  if (!TrimUnicodeSpace(rec.LarkTopicRootID).empty()) return info(kDeleted);
  auto sessions = manager_->ListSessions(ctx);
  if (!sessions) return sessions.error();
  bool chatStillUsed = false;
  for (const auto& s : *sessions) {
    if (!chat.empty() && TrimUnicodeSpace(s.LarkChatID) == chat) chatStillUsed = true;
  }
  const auto& removeBot = bridge_->Seams().removeBotFromChat;
  if (chatStillUsed || chat.empty() || !removeBot) return info(kDeleted);
  if (Error err = removeBot(LarkCallContext{ctx, std::nullopt}, chat)) {
    log::Printf("lark card deleted session but failed to remove bot from chat session={} chat={}: {}", r.sessionID,
                chat, err.message());
    return warn(kBotStayed);
  }
  return info(kBotLeftChat);
}

Answer LarkCardActions::handleCardToggleAutoRefresh(const Json& value, const CardCallback& cb) {
  const std::string& cardID = cb.cardID;
  ResolvedCard r = resolveCardActionRuntimeWithMode(value, cb, false);
  if (r.warning) return r.warning;
  remember(r.sessionID, cardID);
  const int64_t updateNo = CardValueUpdateNo(value);
  auto toggled = r.runtime->ToggleAutoRefresh(cardID);
  if (!toggled) return toggled.error();
  const bool enabled = *toggled;
  if (enabled) {
    // Turning it on refreshes the card at once, controls included.
    log::Printf("lark card auto refresh enabled session={} message={}", r.sessionID, cardID);
  } else {
    refreshControlsLater(r.runtime, cardID, updateNo, logToggle("auto refresh", r.sessionID, cardID, enabled));
  }
  return info(enabled ? "已开启自动刷新" : "已关闭自动刷新");
}

Answer LarkCardActions::handleCardToggleAutoSummary(const Json& value, const CardCallback& cb) {
  const std::string& cardID = cb.cardID;
  ResolvedCard r = resolveCardActionRuntimeWithMode(value, cb, false);
  if (r.warning) return r.warning;
  remember(r.sessionID, cardID);
  const int64_t updateNo = CardValueUpdateNo(value);
  auto toggled = r.runtime->ToggleAutoSummary();
  if (!toggled) return toggled.error();
  const bool enabled = *toggled;
  refreshControlsLater(r.runtime, cardID, updateNo, logToggle("auto summary", r.sessionID, cardID, enabled));
  return info(enabled ? "已开启自动总结" : "已关闭自动总结");
}

Answer LarkCardActions::handleCardToggleMentionMode(const Context& ctx, const Json& value, const CardCallback& cb) {
  const std::string& cardID = cb.cardID;
  ResolvedCard r = resolveCardActionRuntimeWithMode(value, cb, false);
  if (r.warning) return r.warning;
  session::SessionOutcome out = manager_->ToggleLarkMentionMode(ctx, r.sessionID);
  if (out.err) return out.err;
  if (!out.found) return warn(kSessionOfflineText);
  remember(r.sessionID, cardID);
  const int64_t updateNo = CardValueUpdateNo(value);
  const bool enabled = out.session.LarkMentionModeEnabled;
  refreshControlsLater(r.runtime, cardID, updateNo, logToggle("mention mode", r.sessionID, cardID, enabled));
  return info(enabled ? "已开启艾特模式" : "已关闭艾特模式");
}

Answer LarkCardActions::handleCardToggleAssistantMode(const Context& ctx, const Json& value, const CardCallback& cb) {
  const std::string developer = bridge_ ? bridge_->Settings().DeveloperOpenID() : std::string();
  if (developer.empty() || developer != TrimUnicodeSpace(cb.operatorOpenID)) return warn(kAssistantDeveloperOnly);
  ResolvedCard r = resolveCardActionRuntimeWithMode(value, cb, false);
  if (r.warning) return r.warning;
  session::SessionOutcome out =
      manager_->UpdateAssistantMode(ctx, r.sessionID, !r.runtime->Snapshot().AssistantModeEnabled);
  if (out.err) return out.err;
  if (!out.found) return warn(kSessionOfflineText);
  refreshControlsLater(r.runtime, cb.cardID, CardValueUpdateNo(value), [sid = r.sessionID](const Error& err) {
    if (err) log::Printf("lark card assistant mode patch failed session={}: {}", sid, err.message());
  });
  return info(out.session.AssistantModeEnabled ? "已开启助理模式" : "已关闭助理模式");
}

Answer LarkCardActions::handleCardToggleDeveloperMode(const Context& ctx, const Json& value, const CardCallback& cb) {
  // Checked before the card: a stranger learns nothing about the session.
  const std::string developer = bridge_ ? bridge_->Settings().DeveloperOpenID() : std::string();
  if (developer.empty() || developer != TrimUnicodeSpace(cb.operatorOpenID)) return warn(kDeveloperModeDeveloperOnly);
  ResolvedCard r = resolveCardActionRuntimeWithMode(value, cb, false);
  if (r.warning) return r.warning;
  session::SessionOutcome out =
      manager_->UpdateDeveloperMode(ctx, r.sessionID, !r.runtime->Snapshot().DeveloperModeEnabled);
  if (out.err) return out.err;
  if (!out.found) return warn(kSessionOfflineText);
  refreshControlsLater(r.runtime, cb.cardID, CardValueUpdateNo(value), [sid = r.sessionID](const Error& err) {
    if (err) log::Printf("lark card developer mode patch failed session={}: {}", sid, err.message());
  });
  return info(out.session.DeveloperModeEnabled ? "已开启开发者模式" : "已关闭开发者模式");
}

}  // namespace kivo::lark
