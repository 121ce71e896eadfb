#pragma once
// One bot's event long connection: asks the open platform for an address,
// dials it, hands every event frame to the dispatcher and every card frame to
// the card handler on a bounded pool of workers, answers each with a reply
// frame, pings, and dials again after every loss until its context ends. The
// parts of a split payload are joined first (split_payloads.h): the joined
// payload is handled once and only the part that completes it is answered.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "lark/event_dispatcher.h"
#include "lark/frame.h"
#include "lark/split_payloads.h"

namespace kivo {
class WorkerPool;
}  // namespace kivo

namespace kivo::lark {

class WsConn;

// Returns the card callback's response; a null JSON value when it has none.
using CardHandler = std::function<Result<Json>(const Context& ctx, std::string_view payload)>;
using HttpSender = std::function<Result<HttpResponse>(const HttpRequest& req)>;

struct LarkBridgeWSClientOptions {
  std::string BaseURL;  // open-platform base address, no trailing slash
  std::string AppID, AppSecret;
  std::shared_ptr<const EventDispatcher> Handler;
  CardHandler Cards;
  std::chrono::milliseconds PingEvery{120000};
  std::chrono::milliseconds RetryEvery{2000};
  std::chrono::milliseconds EndpointTimeout{30000};
  size_t Workers = 16;
  SplitPayloadLimits Splits;  // how long and how much split parts wait
  HttpSender Send;  // empty: the libcurl client
};

class LarkBridgeWSClient {
 public:
  explicit LarkBridgeWSClient(LarkBridgeWSClientOptions opts);
  ~LarkBridgeWSClient();

  // Connects, reads and reconnects until ctx ends; returns ctx's error.
  Error Start(const Context& ctx);
  // Marks the client "disconnected" and closes the current connection.
  Error Close();
  // "connecting", "connected", "reconnecting", "disconnected", "stopped";
  // empty before Start first runs.
  std::string Status() const;
  std::chrono::milliseconds PingEvery() const { return std::chrono::milliseconds(pingEveryMs_.load()); }

 private:
  Error connect(const Context& ctx);
  Result<std::string> getConnURL(const Context& ctx);
  Error receiveLoop(const std::shared_ptr<WsConn>& conn, kivo::WorkerPool& pool, const Context& ctx);
  // A data frame of type "card" or "event" whose payload is whole, joined
  // from its parts when it was split; nothing for any other frame.
  std::optional<std::pair<Frame, std::string>> takeFrame(const std::string& bytes);
  void handleFrame(const Context& ctx, Frame frame, const std::string& payload);
  void pingLoop(const Context& ctx);
  Error waitBeforeReconnect(const Context& ctx);
  Error writeMessage(std::string data);
  void setStatus(const char* s);

  LarkBridgeWSClientOptions opts_;
  std::atomic<int64_t> pingEveryMs_;
  std::string serviceID_;  // written by connect before the ping loop starts
  mutable std::mutex statusMu_;
  std::string status_;
  std::mutex writeMu_;  // held for every write to the connection and for its close
  std::shared_ptr<WsConn> conn_;
  SplitPayloads splits_;  // of every connection of this client
};

}  // namespace kivo::lark
