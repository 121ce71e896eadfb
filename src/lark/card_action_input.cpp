// Card actions that type into the session: shortcut keys, a bot's own typed
// commands, a choice from the menu the card shows, and the startup form.

#include <mutex>

#include "common/log.h"
#include "common/strings.h"
#include "common/timer.h"
#include "lark/card_action_values.h"
#include "lark/card_actions.h"
#include "lark/card_layout.h"
#include "lark/card_shortcut_keys.h"
#include "session/manager.h"

namespace kivo::lark {

namespace {

using namespace std::chrono_literals;

constexpr const char* kUnsupportedKey = "不支持的快捷键";
constexpr const char* kEmptyCommand = "指令为空";
constexpr const char* kOtherChat = "该选择不属于当前群聊";
constexpr const char* kMenuUnreadable = "无法确认当前菜单，请刷新后重试";
constexpr const char* kStartupSessionGone = "会话不存在或已离线";
constexpr const char* kStartupInputMissing = "请输入启动选项或确认内容";
constexpr const char* kMenuKind = "terminal_menu";
constexpr int kSelectedLabelLimit = 60;
// How long a menu choice waits for the screen that must still show the menu.
constexpr auto kMenuSnapshotBudget = 800ms;

using Answer = LarkCardActions::Answer;

}  // namespace

Answer LarkCardActions::handleCardShortcut(const Json& value, const CardCallback& cb) {
  ResolvedCard r = resolveCardActionRuntimeWithMode(value, cb, false);
  if (r.warning) return r.warning;
  const std::string& cardID = cb.cardID;
  const std::string key = TrimUnicodeSpace(CardValueText(value, kCardValueKey));
  // The model picker is a command of the agent, typed as a round.
  if (key == "model") {
    return handleCardCustomShortcut(Json{{kCardValueSessionID, r.sessionID}, {kCardValueCommand, "/model"}}, cb);
  }
  std::optional<std::string> bytes = LarkShortcutInputSequence(key);
  if (!bytes) return warn(kUnsupportedKey);
  if (Error err = r.runtime->WriteInput(*bytes)) return err;
  log::Printf("lark card shortcut action session={} key={} message={}", r.sessionID, key, cardID);
  remember(r.sessionID, cardID);
  r.runtime->NotifyInputRunningOnMessage(cardID);
  return none();
}

Answer LarkCardActions::handleCardCustomShortcut(const Json& value, const CardCallback& cb) {
  ResolvedCard r = resolveCardActionRuntimeWithMode(value, cb, false);
  if (r.warning) return r.warning;
  const std::string command = TrimUnicodeSpace(CardValueText(value, kCardValueCommand));
  if (command.empty()) return warn(kEmptyCommand);
  ensureRenderer(r.sessionID);
  // The submission pauses before Enter and waits for the screen it starts
  // from: on a task of its own, answered with its outcome when it ends in time.
  auto outcome = std::make_shared<LarkTypingOutcome>(none());
  Go([self = shared_from_this(), rt = r.runtime, sid = r.sessionID, cb, command, outcome] {
    Answer done = none();
    if (Error err = rt->SubmitAndWait({.Text = command, .MentionOpenID = rt->NotificationMentionOpenID()})) {
      log::Printf("lark card custom shortcut failed session={} message={}: {}", sid, cb.cardID, err.message());
      done = warn(err.message());
    } else {
      rt->NotifyInputRunningOnMessage("");
      log::Printf("lark card custom shortcut session={} message={} command_len={}", sid, cb.cardID, command.size());
    }
    self->finishTyping(*outcome, std::move(done), rt, cb);
  });
  return outcome->Await(answerWindow_);
}

Answer LarkCardActions::handleCardTerminalSelect(const Json& value, const std::string& option, const CardCallback& cb) {
  ResolvedCard r = resolveCardActionRuntimeWithMode(value, cb, false);
  if (r.warning) return r.warning;
  const std::string mention = actionMention(r.runtime, cb.operatorOpenID);
  const std::string interactionID = TrimUnicodeSpace(CardValueText(value, kCardValueInteractionID));
  // Checks, the choice taken and its keys typed all under the session's menu
  // lock, on a task of its own: arrows go in one at a time and a plain answer
  // waits for the screen its round starts from. A second choice waits for the
  // first to be typed, and finds the menu taken, or offered again when the
  // keys could not be typed. The option's keys are the session's own, never
  // the callback's.
  auto outcome = std::make_shared<LarkTypingOutcome>(none());
  Go([self = shared_from_this(), rt = r.runtime, sid = r.sessionID, cb, option, interactionID, mention, outcome] {
    std::lock_guard<std::mutex> serial(rt->TerminalMenuInputMutex());
    const std::string sessionChat = TrimUnicodeSpace(rt->Snapshot().LarkChatID);
    const std::string callbackChat = TrimUnicodeSpace(cb.chatID);
    if (!sessionChat.empty() && !callbackChat.empty() && sessionChat != callbackChat) {
      return self->finishTyping(*outcome, warn(kOtherChat), rt, cb);
    }
    const bool menu = rt->PendingTerminalInteractionKind() == kMenuKind;
    // A menu on screen is answered by cursor moves: the screen must still show it.
    if (menu && !rt->RequestFreshSnapshot(kMenuSnapshotBudget)) {
      return self->finishTyping(*outcome, warn(kMenuUnreadable), rt, cb);
    }
    auto consumed = rt->ConsumeTerminalInteraction(interactionID, option, cb.cardID);
    if (!consumed) return self->finishTyping(*outcome, warn(consumed.error().message()), rt, cb);
    const screen::TerminalInteractionOption chosen = *consumed;
    self->remember(sid, cb.cardID);
    if (!menu) self->ensureRenderer(sid);
    const Answer selected =
        std::optional<Json>(CardInfoToast("已选择 " + TruncateLarkInteractionText(chosen.Label, kSelectedLabelLimit)));
    outcome->Checked(selected);

    Error err;
    if (menu) {
      err = rt->SubmitTerminalMenuSelection(chosen.ID, chosen.Label, chosen.Description, chosen.Input,
                                            chosen.SubmitWithEnter);
    } else {
      err = rt->SubmitAndWait({.Text = chosen.Input, .MentionOpenID = mention, .Enter = session::SubmitEnter::Never});
      if (!err && chosen.SubmitWithEnter) err = rt->WriteInput("\r");
      if (!err) rt->NotifyInputRunningOnMessage(cb.cardID);
    }
    if (err) {
      log::Printf("lark card terminal selection failed session={} message={} interaction={} option={}: {}", sid,
                  cb.cardID, interactionID, chosen.ID, err.message());
      rt->ReturnTerminalInteraction(interactionID);
      return self->finishTyping(*outcome, warn(err.message()), rt, cb);
    }
    log::Printf("lark card terminal selection session={} message={} interaction={} option={} input_len={}", sid,
                cb.cardID, interactionID, chosen.ID, chosen.Input.size());
    self->finishTyping(*outcome, selected, rt, cb);
  });
  return outcome->Await(answerWindow_);
}

void LarkCardActions::finishTyping(LarkTypingOutcome& outcome, Answer answer, const RuntimePtr& rt,
                                   const CardCallback& cb) {
  std::string failure;
  if (!answer) {
    failure = answer.error().message();
  } else if (const std::optional<Json>& toast = *answer; toast && toast->is_object()) {
    const Json& t = toast->value("toast", Json::object());
    if (t.value("type", "") == "warning") failure = t.value("content", "");
  }
  if (!outcome.Finish(std::move(answer)) || failure.empty()) return;
  // The callback was answered while the keys were still being typed.
  std::string chat = TrimUnicodeSpace(cb.chatID);
  if (chat.empty()) chat = TrimUnicodeSpace(rt->Snapshot().LarkChatID);
  const auto& send = bridge_->Seams().sendChatText;
  if (chat.empty() || !send) {
    log::Printf("lark card action failure not sent session={} message={}: {}", rt->ID(), cb.cardID, failure);
    return;
  }
  if (Error err = send(LarkCallContext{Context::Background(), std::nullopt}, chat, failure)) {
    log::Printf("lark card action failure notice failed session={} chat={}: {}", rt->ID(), chat, err.message());
  }
}

Answer LarkCardActions::handleCardStartupSubmit(const CardCallback& cb) {
  const Json& value = cb.action["value"];
  const std::string sid = TrimUnicodeSpace(CardValueText(value, kCardValueSessionID));
  RuntimePtr rt = sid.empty() || !manager_ ? nullptr : manager_->GetRuntime(sid);
  if (!rt) return warn(kStartupSessionGone);
  if (auto refused = refuseFromAnotherChat(rt, cb)) return refused;
  std::string input;
  if (auto form = cb.action.find("form_value"); form != cb.action.end()) {
    input = TrimUnicodeSpace(CardValueText(*form, kCardFormStartupInput));
  }
  if (input.empty()) input = TrimUnicodeSpace(cb.action["input_value"].get<std::string>());
  if (input.empty()) return warn(kStartupInputMissing);
  // Half a second (text, pause, Enter) and no baseline screen: answered after it.
  if (Error err = rt->SubmitStartupCardInput(input, cb.cardID, cb.operatorOpenID)) return warn(err.message());
  ensureRenderer(sid);
  log::Printf("lark startup card input submitted session={} message={} input_len={}", sid, cb.cardID, input.size());
  return std::optional<Json>(CardInfoToast("已提交"));
}

}  // namespace kivo::lark
