#pragma once
// Pushing a configuration into one running bot runtime: its Manager, its card
// notifier, the process-wide card text settings and its reply bridge.

#include <functional>
#include <memory>

#include "app/config.h"
#include "app/config_agents.h"
#include "app/dashboard.h"
#include "app/service_reply_bridge.h"
#include "session/manager.h"
#include "session/waiting_notifier.h"

namespace kivo::app {

// What an apply needs from the machine and from the subsystems that build a
// runtime's parts.
struct RuntimeApplyDeps {
  AgentDetector detect_agents;
  InterfaceLister interfaces = SystemNetworkInterfaces;
  // A card notifier for a configuration; empty when cards are not built, and
  // then the runtime's notifier is left as it is.
  std::function<std::shared_ptr<session::WaitingNotifier>(const Config& cfg)> new_notifier;
};

// In order: console address (an invalid one is the error), waiting delays, bot
// identity, refresh interval, snapshot time-out, pre-start command, default
// directory, system prompt, default agent and workspaces, available agents, a
// new card notifier, the process-wide card settings (a bad drop-line rule is
// the error), and the bridge's settings. When the app credentials changed the
// bridge is stopped, given the new ones and, when it can connect, started again
// on a thread of its own. The first failing step ends the apply.
// Called with the settings lock held, or during the start-up.
Error ApplyRuntimeConfig(session::Manager& manager, const std::shared_ptr<ReplyBridge>& bridge,
                         bool credentials_changed, const Config& cfg, const RuntimeApplyDeps& deps);

// The identity the runtime's agents read: the first bot record whose app id is
// the configuration's app id, else an identity of that app id alone.
void ApplyAgentLarkIdentity(session::Manager& manager, const Config& cfg);

// Starts the bridge's event connection on a thread of its own; a stop with an
// error is logged as "lark connection stopped: {}".
void StartReplyBridge(const std::shared_ptr<ReplyBridge>& bridge);

}  // namespace kivo::app
