#pragma once
// A card's buttons, selects and startup form acting on its session. The
// platform's callback arrives as a long-connection "card" frame or as a
// "card.action.trigger" event; each is decoded, its session and card checked,
// the action carried out, and a toast (or nothing) answered.
//
// The platform waits about three seconds for the answer. Checks whose outcome
// the toast reports (validation, developer checks, taking the menu option)
// run on the callback's thread; typing that takes longer (a structured
// submission with its pause and baseline screen, arrow keys one at a time)
// and card patches run on a task of their own, whose failure is logged and
// shows on the session's next card.
//
// The handlers live by concern:
//   card_actions.cpp         decoding, dispatch, finding the session and checking the card
//   card_action_input.cpp    keys, typed commands, menu choices, the startup form
//   card_action_agent.cpp    agent switch and restart, workspace switch
//   card_action_session.cpp  refresh, deletion, the mode toggles

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "lark/message_registry.h"
#include "lark/reply_bridge.h"

namespace kivo::session {
class Manager;
class RuntimeSession;
}  // namespace kivo::session

namespace kivo::lark {

class LarkCardActions : public std::enable_shared_from_this<LarkCardActions> {
 public:
  // registry: the one the bot's router remembers cards and chats in.
  LarkCardActions(std::shared_ptr<LarkReplyBridge> bridge, std::shared_ptr<session::Manager> manager,
                  std::shared_ptr<LarkMessageRegistry> registry);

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
  // any card but the session's current one is refused too.
  ResolvedCard resolveCardActionRuntimeWithMode(const Json& value, const std::string& cardID, bool refreshMode);
  void remember(const std::string& sessionID, const std::string& cardID);
  // The Manager's renderer for the session, which cards need for their screens.
  void ensureRenderer(const std::string& sessionID);
  // With a developer configured, only the developer drives the session's
  // agent, workspace and deletion; the refusal otherwise.
  std::optional<Json> refuseUnlessDeveloper(const std::string& operatorOpenID) const;
  // The operator, or the session's current mention when the callback names none.
  static std::string actionMention(const RuntimePtr& rt, const std::string& operatorOpenID);

  // --- card_action_input.cpp ---
  Answer handleCardShortcut(const Json& value, const std::string& cardID);
  Answer handleCardCustomShortcut(const Json& value, const std::string& cardID);
  Answer handleCardTerminalSelect(const Json& value, const std::string& option, const CardCallback& cb);
  Answer handleCardStartupSubmit(const CardCallback& cb);

  // --- card_action_agent.cpp ---
  Answer handleCardAgentSelect(const Json& value, const std::string& option, const CardCallback& cb);
  Answer handleCardRestartAgent(const Json& value, const CardCallback& cb);
  Answer handleCardWorkspaceSelect(const Context& ctx, const Json& value, const std::string& option,
                                   const CardCallback& cb);

  // --- card_action_session.cpp ---
  Answer handleCardRefresh(const Json& value, const std::string& cardID);
  Answer handleCardDeleteSession(const Context& ctx, const Json& value, const CardCallback& cb);
  Answer handleCardToggleAutoRefresh(const Json& value, const std::string& cardID);
  Answer handleCardToggleAutoSummary(const Json& value, const std::string& cardID);
  Answer handleCardToggleMentionMode(const Context& ctx, const Json& value, const std::string& cardID);
  Answer handleCardToggleAssistantMode(const Context& ctx, const Json& value, const CardCallback& cb);
  Answer handleCardToggleDeveloperMode(const Context& ctx, const Json& value, const CardCallback& cb);
  // On a task of its own: the card's controls patched after a toggle, the
  // outcome handed to logOutcome.
  static void refreshControlsLater(const RuntimePtr& rt, const std::string& cardID, int64_t updateNo,
                                   std::function<void(const Error&)> logOutcome);

  const std::shared_ptr<LarkReplyBridge> bridge_;
  const std::shared_ptr<session::Manager> manager_;
  const std::shared_ptr<LarkMessageRegistry> registry_;
};

}  // namespace kivo::lark
