// Card actions that replace what runs in the session: another agent, the
// same agent restarted, another workspace directory.

#include <thread>

#include "common/log.h"
#include "common/strings.h"
#include "common/timer.h"
#include "lark/card_action_values.h"
#include "lark/card_actions.h"
#include "lark/message_router.h"
#include "session/manager.h"

namespace kivo::lark {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDeveloperModeFirst = "请先开启开发者模式";
// The agent's answer to a directory switch shows on screen within this time;
// the card patched after it shows the new directory.
constexpr auto kWorkspaceSettle = 2s;

// A new agent in a chat-bound session learns what the chat said so far.
constexpr const char* kChatContextPrompt =
    "请使用 kivo-feishu-context 读取当前飞书会话最近的消息（话题会话只读取当前话题），仅用于了解当前会话已有的对话背景。"
    "不要识别、恢复或继续任何未完成任务；完成上下文了解后，等待用户的新输入。";

using Answer = LarkCardActions::Answer;

std::string followUpPrompt(const session::Session& s) {
  return TrimUnicodeSpace(s.LarkChatID).empty() ? std::string() : std::string(kChatContextPrompt);
}

}  // namespace

Answer LarkCardActions::handleCardAgentSelect(const Json& value, const std::string& option, const CardCallback& cb) {
  if (auto refused = refuseUnlessDeveloper(cb.operatorOpenID)) return refused;
  ResolvedCard r = resolveCardActionRuntimeWithMode(value, cb, false);
  if (r.warning) return r.warning;
  const RuntimePtr& rt = r.runtime;
  const session::Session rec = rt->Snapshot();
  // The agent can be chosen on the startup card; afterwards only in developer mode.
  const bool onStartupCard = !cb.cardID.empty() && cb.cardID == rt->StartupNotificationMessageID() &&
                             !rt->NotificationMessageFrozen(cb.cardID);
  if (!rec.DeveloperModeEnabled && !onStartupCard) return warn(kDeveloperModeFirst);
  auto switched = rt->SwitchAgentWithLarkNotification(TrimUnicodeSpace(option), followUpPrompt(rec),
                                                      actionMention(rt, cb.operatorOpenID));
  if (!switched) return warn(switched.error().message());
  ensureRenderer(r.sessionID);
  remember(r.sessionID, cb.cardID);
  log::Printf("lark card switched Agent session={} message={} agent={}", r.sessionID, cb.cardID, switched->Kind);
  return info("正在切换至 " + switched->Label);
}

Answer LarkCardActions::handleCardRestartAgent(const Json& value, const CardCallback& cb) {
  if (auto refused = refuseUnlessDeveloper(cb.operatorOpenID)) return refused;
  ResolvedCard r = resolveCardActionRuntimeWithMode(value, cb, false);
  if (r.warning) return r.warning;
  const RuntimePtr& rt = r.runtime;
  const session::Session rec = rt->Snapshot();
  if (!rec.DeveloperModeEnabled && !rt->ActiveStartupNotification(cb.cardID)) return warn(kDeveloperModeFirst);
  // Accepted or refused at once; the agent stops and starts on the session's own thread.
  if (Error err = rt->RestartAgentWithLarkNotification(followUpPrompt(rec), actionMention(rt, cb.operatorOpenID))) {
    return warn(err.message());
  }
  ensureRenderer(r.sessionID);
  remember(r.sessionID, cb.cardID);
  log::Printf("lark card restarted Agent session={} message={}", r.sessionID, cb.cardID);
  return info("正在重启 Agent");
}

Answer LarkCardActions::handleCardWorkspaceSelect(const Context& ctx, const Json& value, const std::string& option,
                                                  const CardCallback& cb) {
  if (auto refused = refuseUnlessDeveloper(cb.operatorOpenID)) return refused;
  ResolvedCard r = resolveCardActionRuntimeWithMode(value, cb, false);
  if (r.warning) return r.warning;
  session::SessionOutcome out = manager_->SwitchWorkspace(ctx, r.sessionID, TrimUnicodeSpace(option));
  if (out.err) return warn(out.err.message());
  if (!out.found) return warn(kSessionOfflineText);
  // The answer waits until the agent took the switch, so that the toast and
  // the card patched after it name the directory the agent is in.
  std::this_thread::sleep_for(kWorkspaceSettle);
  const int64_t updateNo = CardValueUpdateNo(value);
  const std::string card = TrimUnicodeSpace(cb.cardID);
  const RuntimePtr& rt = r.runtime;
  const bool startupCard = !card.empty() && card == rt->StartupNotificationMessageID();
  Go([rt, sid = r.sessionID, cardID = cb.cardID, updateNo, startupCard] {
    if (startupCard) {
      rt->CompleteStartupNotification();
      return;
    }
    if (Error err = rt->RefreshNotificationControlsPreservingContent(cardID, updateNo)) {
      log::Printf("lark card workspace patch failed session={}: {}", sid, err.message());
    }
  });
  std::string dir = rt->Snapshot().LastCWD;
  if (dir.empty()) dir = out.session.LastCWD;
  return info("已成功切换目录：" + dir);
}

}  // namespace kivo::lark
