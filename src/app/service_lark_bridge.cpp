/*
 * Joins the Lark reply bridge, message router and card actions into the single ReplyBridge that
 * the application drives. NewLarkReplyBridge builds the parts, connects their event handlers,
 * wraps them in an adapter and applies the configured settings; it does not start the connection.
 * The adapter forwards calls to the bridge and owns the router and card handlers, which the other
 * parts hold only weakly. Its Start lets the router resume waiting inputs before it starts the
 * bridge.
 */
#include "app/service_lark_bridge.h"

#include <cstdlib>

#include "app/settings_service_records.h"
#include "common/strings.h"
#include "lark/agent_context_service.h"
#include "lark/card_actions.h"
#include "lark/message_router.h"
#include "lark/reply_bridge.h"

namespace kivo::app {

namespace {

class LarkBridgeAdapter final : public ReplyBridge {
 public:
  LarkBridgeAdapter(std::shared_ptr<lark::LarkReplyBridge> b, std::shared_ptr<lark::LarkMessageRouter> router,
                    std::shared_ptr<lark::LarkCardActions> cards)
      : b_(std::move(b)), router_(std::move(router)), cards_(std::move(cards)) {}
  // The body runs before the members are released, so the router and the card handlers still exist
  // while the connection is being stopped.
  ~LarkBridgeAdapter() override { b_->Connection().Stop(); }

  bool Available() override { return b_->Available(); }
  Error Start(const Context& ctx) override {
    // What the previous process accepted and did not type goes in before the
    // connection brings new messages.
    if (b_->Available()) router_->ResumeWaitingInputs(ctx);
    // Called even when the bridge is not available, so the caller gets the bridge's own result.
    return b_->Start(ctx);
  }
  void Stop() override { b_->Connection().Stop(); }
  void Retire() override { b_->Connection().Retire(); }
  std::string ConnectionStatus() override { return b_->ConnectionStatus(); }
  void SetAppCredentials(const std::string& id, const std::string& secret) override { b_->SetAppCredentials(id, secret); }
  void SetDefaultStartSessionName(const std::string& name) override { b_->Settings().SetDefaultStartSessionName(name); }
  void SetSessionChatPrefix(const std::string& prefix) override { b_->Settings().SetSessionChatPrefix(prefix); }
  void SetIgnoreMessagePrefix(const std::string& prefix) override { b_->Settings().SetIgnoreMessagePrefix(prefix); }
  void SetAutoSummaryPrompt(const std::string& prompt) override { b_->Settings().SetAutoSummaryPrompt(prompt); }
  void SetStartPresets(const std::map<std::string, SessionStartPreset>& p) override { b_->Settings().SetStartPresets(p); }
  void SetNamePresets(const std::map<std::string, SessionStartPreset>& p) override { b_->Settings().SetNamePresets(p); }
  void SetDeveloperOpenID(const std::string& open_id) override { b_->Settings().SetDeveloperOpenID(open_id); }

 private:
  // Shared with the conversation provider installed for the Manager, so the bridge can outlive
  // this adapter; the destructor therefore stops the connection explicitly.
  std::shared_ptr<lark::LarkReplyBridge> b_;
  // Chat messages reach sessions through it; the bridge and the Manager hold it weakly.
  std::shared_ptr<lark::LarkMessageRouter> router_;
  // The dispatcher holds the handlers weakly: the adapter keeps them alive.
  std::shared_ptr<lark::LarkCardActions> cards_;
};

}  // namespace

std::string LarkOpenBaseURL(const std::function<const char*(const char*)>& getenv_fn) {
  // An empty getenv_fn means the process environment; a caller can pass its own lookup instead.
  const char* v = getenv_fn ? getenv_fn("KIVO_LARK_OPEN_BASE_URL") : std::getenv("KIVO_LARK_OPEN_BASE_URL");
  std::string s = v ? TrimUnicodeSpace(v) : std::string();
  while (!s.empty() && s.back() == '/') s.pop_back();
  // Trailing slashes are already gone, so an unset variable, a blank one and one holding only "/"
  // all give the default address.
  return s.empty() ? std::string(lark::kLarkOpenBaseURL) : s;
}

std::shared_ptr<ReplyBridge> NewLarkReplyBridge(const Config& cfg, std::shared_ptr<session::Manager> manager,
                                                const std::string& uploads_dir) {
  lark::LarkReplyBridgeOptions o;
  o.BaseURL = LarkOpenBaseURL();
  // The app id is trimmed but the secret is passed as configured, so blanks around the secret are
  // kept.
  auto bridge = std::make_shared<lark::LarkReplyBridge>(TrimUnicodeSpace(cfg.LarkAppID), cfg.LarkAppSecret,
                                                        manager, uploads_dir, o);
  // Agents read their chat's history through the bridge from now on; a
  // Manager without a bridge answers that the chat service is unavailable.
  if (manager) lark::InstallLarkConversationProvider(bridge, *manager);
  auto router = std::make_shared<lark::LarkMessageRouter>(bridge, manager);
  // The card actions work on the router's own registry, so the router has to be built first.
  auto cardActions = std::make_shared<lark::LarkCardActions>(bridge, manager, router->Registry());
  // The router's handlers go through the card actions, and the combined set is installed on the
  // connection. This happens before the adapter is returned, so no caller can start the connection
  // without handlers.
  bridge->Connection().SetEventHandlers(cardActions->EventHandlers(router->EventHandlers()));
  router->InstallManagerHooks();
  // From here on the adapter keeps the router and the card actions alive. Without it both would be
  // destroyed when this function returns, and the weak references to them would be empty.
  auto adapter = std::make_shared<LarkBridgeAdapter>(bridge, router, cardActions);
  adapter->SetDefaultStartSessionName(cfg.LarkDefaultSessionName);
  adapter->SetSessionChatPrefix(cfg.LarkSessionChatPrefix);
  adapter->SetIgnoreMessagePrefix(cfg.LarkIgnoreMessagePrefix);
  adapter->SetAutoSummaryPrompt(cfg.LarkAutoSummaryPrompt);
  // Presets that are not configured are passed as an empty map.
  adapter->SetStartPresets(cfg.SessionStartPresets.value_or(std::map<std::string, SessionStartPreset>{}));
  adapter->SetNamePresets(cfg.SessionNamePresets.value_or(std::map<std::string, SessionStartPreset>{}));
  // The receiver of notifications also serves as the developer's open id.
  adapter->SetDeveloperOpenID(cfg.LarkNotifyReceiveID);
  return adapter;
}

}  // namespace kivo::app
