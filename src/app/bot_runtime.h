#pragma once
// The parts of one bot runtime and how they are built: the main runtime and
// every further bot share this builder, so a part added to a runtime (a hook,
// an event handler) is added here once and every bot gets it.

#include <functional>
#include <memory>
#include <string>

#include "app/config.h"
#include "app/env_bool.h"
#include "app/headless_browser_manager.h"
#include "app/service_reply_bridge.h"
#include "session/manager.h"
#include "session/waiting_notifier.h"

namespace kivo::httpapi {
class Server;
}
namespace kivo::store {
class SQLite;
}

namespace kivo::app {

// What a runtime is built from. Paths are absolute.
struct BotRuntimeSpec {
  std::shared_ptr<store::SQLite> store;
  std::string uploadsDir;
  std::string recoveryDir;  // the card-state file, agent homes and route files
  std::string pathPrefix;   // "" for the main runtime, "/bots/<id>" for a further bot
  Config cfg;               // the bot's effective configuration
  EnvLookup env = ProcessEnv;
  // Empty members build no notifier or no bridge.
  std::function<std::shared_ptr<session::WaitingNotifier>(const Config& cfg)> newNotifier;
  std::function<std::shared_ptr<ReplyBridge>(const Config& cfg, std::shared_ptr<session::Manager> manager,
                                             const std::string& uploads_dir)>
      newReplyBridge;
};

// One runtime's parts. The builder fills store, renderers, manager and bridge;
// the caller adds the front once the settings service it needs exists.
struct BotRuntime {
  std::shared_ptr<store::SQLite> store;
  std::shared_ptr<HeadlessBrowserManager> renderers;
  std::shared_ptr<session::Manager> manager;
  std::shared_ptr<ReplyBridge> bridge;  // may be null
  std::shared_ptr<httpapi::Server> server;
};

// The headless renderer manager, then the Manager (its own message registry,
// recovery folder, turn hook address under the prefix, browser hooks on the
// renderers, session-ended clean-up of the uploads), then the reply bridge,
// not yet started. Nothing is applied from the configuration beyond what the
// parts are constructed with.
BotRuntime BuildBotRuntime(const BotRuntimeSpec& spec);

// Ends a further bot's runtime: bridge stopped, renderers stopped, store closed.
void CloseBotRuntime(BotRuntime& rt);

}  // namespace kivo::app
