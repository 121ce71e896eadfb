#pragma once
// A card's buttons, selects and startup form acting on its session. The
// platform's callback arrives as a long-connection "card" frame or as a
// "card.action.trigger" event; each is decoded, its session and card checked,
// the action carried out, and a toast (or nothing) answered.
//
// The platform waits about three seconds for the answer. Checks whose outcome
// the toast reports (validation, developer checks) run on the callback's
// thread; typing that may take longer (a structured submission with its
// pause and baseline screen, a menu choice with its arrow keys one at a time)
// runs on a task of its own, which the callback waits for within its answer
// window to answer with the outcome: a failure known in time is a warning,
// one that comes later is sent to the chat. Card patches run on tasks of
// their own, their failures logged.
//
// The handlers live by concern:
//   card_actions.cpp         decoding, dispatch, finding the session and checking the card
//   card_action_input.cpp    keys, typed commands, menu choices, the startup form
//   card_action_agent.cpp    agent switch and restart, workspace switch
//   card_action_session.cpp  refresh, deletion, the mode toggles

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "lark/card_typing_outcome.h"
#include "lark/message_registry.h"
#include "lark/reply_bridge.h"

namespace kivo::session {
class Manager;
class RuntimeSession;
}  // namespace kivo::session

namespace kivo::lark {

class LarkCardActions : public std::enable_shared_from_this<LarkCardActions> {
 public:
  // Within the platform's three seconds, with time left for the answer's way back.
  static constexpr std::chrono::milliseconds kAnswerWindow{2500};

  // registry: the one the bot's router remembers cards and chats in;
  // answer_window: how long a callback waits for the typing it started.
  LarkCardActions(std::shared_ptr<LarkReplyBridge> bridge, std::shared_ptr<session::Manager> manager,
                  std::shared_ptr<LarkMessageRegistry> registry,
                  std::chrono::milliseconds answer_window = kAnswerWindow);

  // The card handlers (held weakly) on top of base.
  LarkEventHandlers EventHandlers(LarkEventHandlers base);

  // A toast, or none (the card stays as it is); an error makes the callback fail.
  using Answer = Result<std::optional<Json>>;
  Answer HandleCardActionPayload(const Context& ctx, std::string_view payload);
  Answer HandleCardActionTrigger(const Context& ctx, const Json& callback);

 private:
  static Answer warn(const std::string& text);
  static Answer info(const std::string& text);
  static Answer none();

  using RuntimePtr = std::shared_ptr<session::RuntimeSession>;

  // What an action's callback carries besides its value.
  struct CardCallback {
    Json action;  // the decoded action object
    std::string cardID, chatID, operatorOpenID;
  };

  // The session a card acts on; warning set when the action must stop with it.
  struct ResolvedCard {
    std::string sessionID;
    RuntimePtr runtime;
    std::optional<Json> warning;
  };

  // --- card_actions.cpp ---
  Answer handleCardAction(const Context& ctx, const std::optional<Json>& action, const std::string& cardID,
                          const std::string& chatID, const std::string& operatorOpenID);
  // refreshMode: only a frozen card is refused (the refresh button); otherwise
  // any card but the session's current one is refused too. A card pressed in
  // a chat the session is not bound to is the developer's alone.
  ResolvedCard resolveCardActionRuntimeWithMode(const Json& value, const CardCallback& cb, bool refreshMode);
  // The refusal of a callback from outside the session's chat by anyone but
  // the developer; none when it may act.
  std::optional<Json> refuseFromAnotherChat(const RuntimePtr& rt, const CardCallback& cb) const;
  void remember(const std::string& sessionID, const std::string& cardID);
  // The Manager's renderer for the session, which cards need for their screens.
  void ensureRenderer(const std::string& sessionID);
  // With a developer configured, only the developer drives the session's
  // agent, workspace and deletion; the refusal otherwise.
  std::optional<Json> refuseUnlessDeveloper(const std::string& operatorOpenID) const;
  // The operator, or the session's current mention when the callback names none.
  static std::string actionMention(const RuntimePtr& rt, const std::string& operatorOpenID);

  // --- card_action_input.cpp ---
  Answer handleCardShortcut(const Json& value, const CardCallback& cb);
  Answer handleCardCustomShortcut(const Json& value, const CardCallback& cb);
  Answer handleCardTerminalSelect(const Json& value, const std::string& option, const CardCallback& cb);
  Answer handleCardStartupSubmit(const CardCallback& cb);
  // The typing task's outcome handed over; a failure the callback could no
  // longer answer goes to the chat the card was pressed in.
  void finishTyping(LarkTypingOutcome& outcome, Answer answer, const RuntimePtr& rt, const CardCallback& cb);

  // --- card_action_agent.cpp ---
  Answer handleCardAgentSelect(const Json& value, const std::string& option, const CardCallback& cb);
  Answer handleCardRestartAgent(const Json& value, const CardCallback& cb);
  Answer handleCardWorkspaceSelect(const Context& ctx, const Json& value, const std::string& option,
                                   const CardCallback& cb);

  // --- card_action_session.cpp ---
  Answer handleCardRefresh(const Json& value, const CardCallback& cb);
  Answer handleCardDeleteSession(const Context& ctx, const Json& value, const CardCallback& cb);
  Answer handleCardToggleAutoRefresh(const Json& value, const CardCallback& cb);
  Answer handleCardToggleAutoSummary(const Json& value, const CardCallback& cb);
  Answer handleCardToggleMentionMode(const Context& ctx, const Json& value, const CardCallback& cb);
  Answer handleCardToggleAssistantMode(const Context& ctx, const Json& value, const CardCallback& cb);
  Answer handleCardToggleDeveloperMode(const Context& ctx, const Json& value, const CardCallback& cb);
  // On a task of its own: the card's controls patched after a toggle, the
  // outcome handed to logOutcome.
  static void refreshControlsLater(const RuntimePtr& rt, const std::string& cardID, int64_t updateNo,
                                   std::function<void(const Error&)> logOutcome);

  const std::shared_ptr<LarkReplyBridge> bridge_;
  const std::shared_ptr<session::Manager> manager_;
  const std::shared_ptr<LarkMessageRegistry> registry_;
  const std::chrono::milliseconds answerWindow_;
};

}  // namespace kivo::lark
