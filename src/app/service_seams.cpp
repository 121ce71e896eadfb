/*
 * Fills the table through which the service reaches its agent, card and Feishu subsystems. Lambdas
 * adapt the calls whose arguments differ from the table's signatures. The setup runner is built
 * here, while the other members do their work when called.
 */
#include "app/service_seams.h"

#include "agent/hook_install.h"
#include "agent/hook_mode.h"
#include "app/feishu_setup_run.h"
#include "app/service_agent_detection.h"
#include "app/service_card_notifier.h"
#include "app/service_lark_bridge.h"
#include "app/settings_service_records.h"
#include "lark/card_notifier.h"

namespace kivo::app {

ServiceSeams DefaultServiceSeams() {
  ServiceSeams s;
  s.run_codex_notify = [](const std::vector<std::string>& args) { return agent::RunCodexNotify(args); };
  s.run_claude_stop_hook = [](std::istream& in) { return agent::RunClaudeStopHook(&in); };
  s.ensure_agent_hooks = [](const std::string& executable) { return agent::EnsureAgentCompletionHooks(executable); };
  s.upgrade_agents = [](const Context& ctx, const std::vector<session::Session>& stored,
                        const AgentConfig& default_agent) {
    return agent::UpgradeAgentCLIsOnStartup(ctx, stored, ToSession(default_agent));
  };
  s.detect_agents = [](const std::vector<AgentConfig>& agents) {
    return DetectAvailableAgentOptions(agents);
  };
  s.new_reply_bridge = NewLarkReplyBridge;
  FeishuSetupOptions setup;
  // Set before the move below, because the runner takes over the options as they are then.
  setup.Console = FeishuConsoleAddresses::FromEnvironment(setup.Env);
  s.setup_feishu_app = NewFeishuSetupRunner(std::move(setup));
  s.new_notifier = NewLarkCardNotifier;
  s.new_test_notifier = [](const std::string& app_id, const std::string& app_secret, const std::string& receive_id,
                           bool mention) -> std::shared_ptr<session::WaitingNotifier> {
    lark::LarkAppNotifierOptions o;
    // Looked up at each call, not when the table is built, so the notifier uses the base address
    // in force at that moment.
    o.BaseURL = LarkOpenBaseURL();
    return lark::NewLarkAppNotifier(app_id, app_secret, receive_id, mention, std::move(o));
  };
  return s;
}

}  // namespace kivo::app
