#pragma once
// The places where the executable calls subsystems of its own that this build
// may not have yet: the agents' hook modes, hook installation and start-up
// upgrade, the card notifier and the reply bridge. The
// entry and the start-up call them only through this table; an empty member
// means the subsystem is absent, and the caller says so instead of pretending.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_upgrade.h"
#include "app/config.h"
#include "app/config_agents.h"
#include "app/feishu_setup.h"
#include "app/service_reply_bridge.h"
#include "common/context.h"
#include "common/error.h"
#include "session/manager.h"
#include "session/session.h"
#include "session/waiting_notifier.h"

namespace kivo::app {

// One agent kind's start-up upgrade.
using agent::AgentUpgradeResult;

struct ServiceSeams {
  // Hook modes: the whole work of a hook process.
  std::function<Error(const std::vector<std::string>& args)> run_codex_notify;
  std::function<Error(std::istream& in)> run_claude_stop_hook;

  // Installs (or confirms) the agents' completion hooks and skills for the
  // executable at this path.
  std::function<Error(const std::string& executable)> ensure_agent_hooks;

  // Upgrades the agent programs in use; blocks until every kind is done.
  std::function<std::vector<AgentUpgradeResult>(const Context& ctx,
                                                const std::vector<session::Session>& stored,
                                                const AgentConfig& default_agent)>
      upgrade_agents;

  // The agents of the list that can run on this machine.
  AgentDetector detect_agents;

  // A bot's card notifier for its effective configuration.
  std::function<std::shared_ptr<session::WaitingNotifier>(const Config& cfg)> new_notifier;

  // The one-card notifier of the Feishu/Lark configuration test, for the
  // form's app id, app secret, receive id and mention switch.
  std::function<std::shared_ptr<session::WaitingNotifier>(const std::string& app_id, const std::string& app_secret,
                                                          const std::string& receive_id, bool mention)>
      new_test_notifier;

  // The developer-console run of an automatic bot creation; empty: only the
  // manual path is available.
  FeishuSetupRunner setup_feishu_app;

  // A bot's reply bridge for its effective configuration, its Manager and its
  // uploads directory.
  std::function<std::shared_ptr<ReplyBridge>(const Config& cfg, std::shared_ptr<session::Manager> manager,
                                             const std::string& uploads_dir)>
      new_reply_bridge;
};

// What this build has: agent detection, hook installation, the start-up upgrade
// and the hook modes; for everything else a plain "not available" where a
// caller needs an answer.
ServiceSeams DefaultServiceSeams();

}  // namespace kivo::app
