#include "lark/card_actions.h"

#include "common/log.h"
#include "common/strings.h"
#include "lark/card_action_values.h"
#include "lark/message_router.h"
#include "session/manager.h"

namespace kivo::lark {

namespace {

constexpr const char* kInvalidAction = "无效操作";
constexpr const char* kUnknownAction = "未知操作";
constexpr const char* kCardSuperseded = "已失效，请点击最新卡片的按钮";
// The session's text for a card that may no longer act.
constexpr const char* kDisabledCardError = "notification message is disabled";

using Answer = LarkCardActions::Answer;

// A member that must be an object when present.
bool objectMember(const Json& obj, const char* key, std::optional<Json>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out = *it;
  return true;
}

// The operator's open id; false when the operator is not an object.
bool operatorOpenID(const Json& obj, std::string& out) {
  std::optional<Json> op;
  if (!objectMember(obj, "operator", op)) return false;
  return !op || JsonReadOptionalText(*op, "open_id", out);
}

// An action as the card's elements send it: its value (an object, absent
// counting as empty), the chosen option, the form's values and an input's
// text. nullopt when a member has the wrong type.
std::optional<Json> decodeAction(const Json& action) {
  if (!action.is_object()) return std::nullopt;
  Json out = Json::object();
  std::optional<Json> value, form;
  std::string option, input;
  if (!objectMember(action, "value", value) || !objectMember(action, "form_value", form) ||
      !JsonReadOptionalText(action, "option", option) || !JsonReadOptionalText(action, "input_value", input)) {
    return std::nullopt;
  }
  out["value"] = value ? *value : Json::object();
  out["option"] = option;
  if (form) out["form_value"] = *form;
  out["input_value"] = input;
  return out;
}

}  // namespace

LarkCardActions::Answer LarkCardActions::warn(const std::string& text) {
  return std::optional<Json>(CardWarningToast(text));
}
LarkCardActions::Answer LarkCardActions::info(const std::string& text) {
  return std::optional<Json>(CardInfoToast(text));
}
LarkCardActions::Answer LarkCardActions::none() { return std::optional<Json>(); }

LarkCardActions::LarkCardActions(std::shared_ptr<LarkReplyBridge> bridge, std::shared_ptr<session::Manager> manager,
                                 std::shared_ptr<LarkMessageRegistry> registry,
                                 std::chrono::milliseconds answer_window)
    : bridge_(std::move(bridge)), manager_(std::move(manager)), registry_(std::move(registry)),
      answerWindow_(answer_window) {}

LarkEventHandlers LarkCardActions::EventHandlers(LarkEventHandlers base) {
  std::weak_ptr<LarkCardActions> weak = weak_from_this();
  base.CardActionTrigger = [weak](const Context& ctx, const Json& envelope) -> Answer {
    auto self = weak.lock();
    if (!self) return std::optional<Json>();
    return self->HandleCardActionTrigger(ctx, envelope);
  };
  base.CardPayload = [weak](const Context& ctx, std::string_view payload) -> Result<Json> {
    auto self = weak.lock();
    if (!self) return Json();
    auto answer = self->HandleCardActionPayload(ctx, payload);
    if (!answer) return answer.error();
    // No answer: the long connection writes the JSON null.
    return answer->value_or(Json());
  };
  return base;
}

Answer LarkCardActions::HandleCardActionPayload(const Context& ctx, std::string_view payload) {
  auto parsed = JsonParse(payload);
  if (!parsed || !parsed->is_object()) return warn(kInvalidAction);
  const Json& callback = *parsed;
  if (auto ev = callback.find("event"); ev != callback.end() && ev->is_object()) {
    return HandleCardActionTrigger(ctx, callback);
  }
  // The older shape: everything at the top level.
  std::string cardID, chatID, op;
  std::optional<Json> action;
  if (!JsonReadOptionalText(callback, "open_message_id", cardID) || !JsonReadOptionalText(callback, "open_chat_id", chatID) ||
      !operatorOpenID(callback, op) || !objectMember(callback, "action", action)) {
    return warn(kInvalidAction);
  }
  return handleCardAction(ctx, action, cardID, chatID, op);
}

Answer LarkCardActions::HandleCardActionTrigger(const Context& ctx, const Json& callback) {
  if (!callback.is_object()) return warn(kInvalidAction);
  auto ev = callback.find("event");
  if (ev == callback.end() || !ev->is_object()) return warn(kInvalidAction);
  std::optional<Json> action, context;
  std::string cardID, chatID, op;
  if (!objectMember(*ev, "action", action) || !action || !objectMember(*ev, "context", context) ||
      !operatorOpenID(*ev, op)) {
    return warn(kInvalidAction);
  }
  if (context && (!JsonReadOptionalText(*context, "open_message_id", cardID) || !JsonReadOptionalText(*context, "open_chat_id", chatID))) {
    return warn(kInvalidAction);
  }
  return handleCardAction(ctx, action, cardID, chatID, op);
}

Answer LarkCardActions::handleCardAction(const Context& ctx, const std::optional<Json>& rawAction,
                                         const std::string& cardID, const std::string& chatID,
                                         const std::string& operatorOpenID) {
  if (!rawAction) return warn(kInvalidAction);
  std::optional<Json> action = decodeAction(*rawAction);
  if (!action) return warn(kInvalidAction);
  const Json& value = (*action)["value"];
  const std::string option = (*action)["option"].get<std::string>();
  std::string name = CardValueText(value, kCardValueAction);
  if (TrimUnicodeSpace(name).empty()) name = CardValueText(value, kCardValueOlderAction);
  const CardCallback cb{*action, cardID, chatID, operatorOpenID};
  // Every press is on the log with what it was read as, whatever comes of it:
  // a press that changes nothing visible is otherwise not seen at all.
  log::Printf("lark card action received action={} session={} option={} message={} chat={} operator={}", name,
              CardValueText(value, kCardValueSessionID), option, cardID, chatID, operatorOpenID);

  // The name as the card wrote it: a stray blank is no known action.
  if (name == "refresh") return handleCardRefresh(value, cb);
  if (name == "shortcut") return handleCardShortcut(value, cb);
  if (name == "custom_shortcut") return handleCardCustomShortcut(value, cb);
  if (name == "agent_select") return handleCardAgentSelect(value, option, cb);
  if (name == "restart_agent") return handleCardRestartAgent(value, cb);
  if (name == "delete_session") return handleCardDeleteSession(ctx, value, cb);
  if (name == "startup_submit") return handleCardStartupSubmit(cb);
  if (name == "terminal_select") return handleCardTerminalSelect(value, option, cb);
  if (name == "workspace_select") return handleCardWorkspaceSelect(ctx, value, option, cb);
  if (name == "toggle_auto_refresh") return handleCardToggleAutoRefresh(value, cb);
  if (name == "toggle_auto_summary") return handleCardToggleAutoSummary(value, cb);
  if (name == "toggle_mention_mode") return handleCardToggleMentionMode(ctx, value, cb);
  if (name == "toggle_assistant_mode") return handleCardToggleAssistantMode(ctx, value, cb);
  if (name == "toggle_developer_mode") return handleCardToggleDeveloperMode(ctx, value, cb);
  return warn(kUnknownAction);
}

LarkCardActions::ResolvedCard LarkCardActions::resolveCardActionRuntimeWithMode(const Json& value,
                                                                                const CardCallback& cb,
                                                                                bool refreshMode) {
  const std::string& cardID = cb.cardID;
  ResolvedCard r;
  r.sessionID = TrimUnicodeSpace(CardValueText(value, kCardValueSessionID));
  if (r.sessionID.empty() && !cardID.empty() && registry_) {
    auto [sid, found] = registry_->Lookup({cardID});
    if (found) r.sessionID = sid;
  }
  if (r.sessionID.empty()) {
    r.warning = CardWarningToast(kSessionNotFoundText);
    return r;
  }
  r.runtime = manager_ ? manager_->GetRuntime(r.sessionID) : nullptr;
  if (!r.runtime) {
    r.warning = CardWarningToast(kSessionOfflineText);
    return r;
  }
  if ((r.warning = refuseFromAnotherChat(r.runtime, cb))) return r;
  Error err = refreshMode ? r.runtime->ValidateNotificationRefresh(cardID) : r.runtime->ValidateNotificationAction(cardID);
  if (err) {
    r.warning = CardWarningToast(err.message() == kDisabledCardError ? std::string(kCardSuperseded) : err.message());
  }
  return r;
}

void LarkCardActions::remember(const std::string& sessionID, const std::string& cardID) {
  if (cardID.empty() || !registry_) return;
  registry_->Remember(sessionID, {cardID});
}

void LarkCardActions::ensureRenderer(const std::string& sessionID) {
  if (manager_) manager_->EnsureBrowser(sessionID);
}

std::optional<Json> LarkCardActions::refuseUnlessDeveloper(const std::string& operatorOpenID) const {
  const std::string developer = bridge_ ? bridge_->Settings().DeveloperOpenID() : std::string();
  if (developer.empty() || TrimUnicodeSpace(operatorOpenID) == developer) return std::nullopt;
  log::Printf("lark card action refused: operator={} is not the developer", TrimUnicodeSpace(operatorOpenID));
  return CardWarningToast(kDeveloperOnlyText);
}

std::optional<Json> LarkCardActions::refuseFromAnotherChat(const RuntimePtr& rt, const CardCallback& cb) const {
  // A card reaches its session from the chat the session is bound to; one
  // pressed anywhere else (a forwarded card, a card whose session named
  // another chat) reaches it only for the developer.
  const std::string callbackChat = TrimUnicodeSpace(cb.chatID);
  if (!callbackChat.empty() && callbackChat == TrimUnicodeSpace(rt->Snapshot().LarkChatID)) return std::nullopt;
  return refuseUnlessDeveloper(cb.operatorOpenID);
}

std::string LarkCardActions::actionMention(const RuntimePtr& rt, const std::string& operatorOpenID) {
  std::string op = TrimUnicodeSpace(operatorOpenID);
  if (!op.empty()) return op;
  return rt->NotificationMentionOpenID();
}

void LarkCardActions::refreshControlsLater(const RuntimePtr& rt, const std::string& cardID, int64_t updateNo,
                                           std::function<void(const Error&)> logOutcome) {
  Go([rt, cardID, updateNo, logOutcome = std::move(logOutcome)] {
    logOutcome(rt->RefreshNotificationControls(cardID, updateNo));
  });
}

}  // namespace kivo::lark
