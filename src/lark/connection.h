#pragma once
// The bot's event long connection: started once until stopped, started again
// after a stop, never again once retired; the named events go to the
// handlers last set, the rest are answered with no response.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http_retry.h"
#include "lark/event_dispatcher.h"
#include "lark/ws_client.h"

namespace kivo::lark {

// Handlers of the named events that later parts of the bot provide; an
// empty one answers its event with no response.
struct LarkEventHandlers {
  EventHandler MessageReceive, LegacyMessageReceive, BotAdded, CardActionTrigger;
  CardHandler CardPayload;
};

struct LarkConnectionOptions {
  std::string BaseURL;
  HttpSender Send;  // empty: the libcurl client
  std::chrono::milliseconds PingEvery{120000};
  std::chrono::milliseconds RetryEvery{2000};
  size_t Workers = 16;
};

// The app's credentials at the moment the connection starts.
struct LarkAppCredentials {
  std::string AppID, AppSecret;
};

class LarkConnection {
 public:
  LarkConnection(LarkConnectionOptions opts, std::function<LarkAppCredentials()> credentials);
  ~LarkConnection();

  void SetEventHandlers(LarkEventHandlers handlers);
  // Holds the connection until Stop or until ctx ends. Returns at once,
  // without error, when retired or already started.
  Error Start(const Context& ctx);
  void Stop();
  // Stops for good.
  void Retire();
  // "stopped", "connecting", or the live connection's status.
  std::string Status() const;
  // The event types Start registers.
  static const std::vector<std::string>& RegisteredEventTypes();

 private:
  const LarkConnectionOptions opts_;
  const std::function<LarkAppCredentials()> credentials_;

  mutable std::mutex mu_;
  LarkEventHandlers handlers_;
  bool retired_ = false;
  std::function<void()> cancelStart_;
  uint64_t startID_ = 0;
  std::shared_ptr<LarkBridgeWSClient> wsClient_;
};

}  // namespace kivo::lark
