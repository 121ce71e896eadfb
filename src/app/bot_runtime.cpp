#include "app/bot_runtime.h"

#include <chrono>

#include "agent/agent_integration_impl.h"
#include "app/service_session_ended.h"
#include "cards/screen_card_engine.h"
#include "httpapi/server.h"
#include "lark/message_registry.h"
#include "session/waiting_notifier.h"
#include "store/sqlite_store.h"

namespace kivo::app {

BotRuntime BuildBotRuntime(const BotRuntimeSpec& spec) {
  const Config& cfg = spec.cfg;
  BotRuntime rt;
  rt.store = spec.store;

  HeadlessBrowserOptions renderer_options;
  renderer_options.port = cfg.Port;
  renderer_options.pathPrefix = spec.pathPrefix;
  renderer_options.env = spec.env;
  rt.renderers = std::make_shared<HeadlessBrowserManager>(std::move(renderer_options));
  // The hooks hold the renderers weakly: the runtime owns them, not its sessions.
  std::weak_ptr<HeadlessBrowserManager> weak = rt.renderers;
  auto ensure_renderer = [weak](const std::string& id) {
    if (auto r = weak.lock()) r->Ensure(id);
  };
  auto stop_renderer = [weak](const std::string& id) {
    if (auto r = weak.lock()) r->Stop(id);
  };

  session::ManagerOptions options;
  options.Notifier = spec.newNotifier ? spec.newNotifier(cfg) : nullptr;
  options.FastWaiting = std::chrono::milliseconds(cfg.FastWaitingTransitionMs);
  options.ConservativeWaiting = std::chrono::milliseconds(cfg.ConservativeWaitingTransitionMs);
  options.AutoRefreshInterval = std::chrono::milliseconds(cfg.LarkAutoRefreshIntervalMs);
  options.HeadlessSnapshotTimeout = std::chrono::milliseconds(cfg.HeadlessSnapshotTimeoutMs);
  options.PreStartCommand = cfg.SessionPreStartCommand;
  options.RecoveryBaseDir = spec.recoveryDir;
  options.AgentTurnHookURL = "http://127.0.0.1:" + cfg.Port + spec.pathPrefix;
  options.OnBrowserNeeded = ensure_renderer;
  options.OnBrowserActive = stop_renderer;
  options.OnBrowserStopped = stop_renderer;
  options.BrowserStartable = [weak] {
    auto r = weak.lock();
    return r && r->CanStart();
  };
  options.OnSessionEnded = SessionEndedHook(spec.uploadsDir, stop_renderer);
  options.Agents = agent::NewAgentIntegration();
  options.Cards = cards::NewScreenCardEngine();
  // Each bot keeps its own index of chat and message ids.
  options.IsolatedMessageRegistry = std::make_shared<lark::LarkMessageRegistry>();
  // A message survives a restart: its repeat is known, its waiting inputs are typed.
  options.ChatJournal = spec.store;
  rt.manager = session::NewManager(spec.store, nullptr, std::move(options));
  // A renderer that does not come ends the waits of its session's screen requests.
  rt.renderers->SetStartFailed([manager = std::weak_ptr<session::Manager>(rt.manager)](const std::string& id) {
    if (auto m = manager.lock()) m->BrowserStartFailed(id);
  });
  // Cards that the previous process was still sending when it ended go out
  // again, now that the Manager has given the notifier its card-state file.
  if (auto notifier = rt.manager->Notifier()) {
    if (auto* cards = notifier->LarkCards()) cards->StartPendingResend();
  }

  if (spec.newReplyBridge) rt.bridge = spec.newReplyBridge(cfg, rt.manager, spec.uploadsDir);
  return rt;
}

void CloseBotRuntime(BotRuntime& rt) {
  if (rt.bridge) rt.bridge->Stop();
  if (rt.renderers) rt.renderers->StopAll();
  if (rt.manager) {
    auto notifier = rt.manager->Notifier();
    if (auto* cards = notifier ? notifier->LarkCards() : nullptr) cards->FlushCardState();
  }
  if (rt.store) (void)rt.store->Close();  // at the stop there is nobody left to tell
}

}  // namespace kivo::app
