#pragma once
// A fake Feishu/Lark open platform on loopback: the HTTP routes the service
// calls and the event long connection's WebSocket. Every route answers like the
// platform by default and can be scripted (status, body, delay) per route;
// every request is recorded with its headers and body. Routes under
// /open-apis/ other than the token route require a token this fake issued;
// platform errors are JSON bodies with the platform's `code` and `msg`.
// A request the platform would refuse (fake_request_rules.h) is refused with
// its HTTP 400 and code before any scripted answer or handler is used.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::fakes {

struct RecordedRequest {
  std::string Method, Target, Path, Query;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::chrono::steady_clock::time_point At;
  // First value of the header, matched without regard to case; empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // Value of a query key (undecoded); empty when absent.
  std::string QueryValue(const std::string& key) const;
};

struct FakeReply {
  FakeReply(int status = 200, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {},
            std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : Status(status), Body(std::move(body)), Headers(std::move(headers)), Delay(delay) {}
  int Status = 200;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::chrono::milliseconds Delay{0};
};

// A message the fake platform posted: a create or reply that it carried out
// (one per idempotency key, as the platform keeps them).
struct CreatedMessage {
  std::string UUID;  // empty when the request carried none
  std::string MessageID;
  std::string Path;
};

// One binary or text message the client sent over the long connection.
struct ClientMessage {
  int Connection = 0;  // 1 for the first accepted connection, and so on
  bool Binary = false;
  std::string Data;
  std::chrono::steady_clock::time_point At;
};

class FakeLarkPlatform {
 public:
  FakeLarkPlatform();
  ~FakeLarkPlatform();
  FakeLarkPlatform(const FakeLarkPlatform&) = delete;
  FakeLarkPlatform& operator=(const FakeLarkPlatform&) = delete;

  std::string BaseURL() const;  // "http://127.0.0.1:<port>"
  uint16_t Port() const { return port_; }

  // Route keys are "METHOD /path" with ":name" segments matching any one
  // segment, e.g. "POST /open-apis/im/v1/messages/:message_id/reply".
  // Scripted replies are used once each, in order, before the route's handler.
  void Script(const std::string& route, std::vector<FakeReply> replies);
  void SetHandler(const std::string& route, std::function<FakeReply(const RecordedRequest&)> handler);

  // The next n requests of the route (those that match, with a match) are
  // recorded and answered as usual (the platform carries them out) but their
  // answers are held back until ReleaseHeld, so a client can be stopped in
  // the middle of its request.
  void HoldNext(const std::string& route, size_t n = 1,
                std::function<bool(const RecordedRequest&)> match = {});
  // Waits until n requests are being held.
  bool WaitForHeld(size_t n, std::chrono::milliseconds timeout) const;
  void ReleaseHeld();

  // Creates and replies (POST /open-apis/im/v1/messages and its reply route)
  // honour "uuid" as the platform does: a second request with a key already
  // carried out gets the first one's answer and posts nothing. Scripted
  // replies come first and are not remembered.
  std::vector<CreatedMessage> CreatedMessages() const;

  // Every HTTP answer from now on leaves this much later (a slow platform).
  void SetAnswerDelay(std::chrono::milliseconds delay);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& route) const;
  bool WaitForRequests(const std::string& route, size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();
  // Tokens handed out by the token route, in order.
  std::vector<std::string> IssuedTokens() const;

  // The long connection. The endpoint answers ws://127.0.0.1:<port>/ws with
  // these query keys and a ClientConfig (the platform's: ping every 120 s,
  // redial without limit every 120 s after up to 30 s); a ping is answered
  // with a pong that carries the same ClientConfig.
  void SetServiceID(const std::string& service_id);  // empty: no service_id key
  void SetPingIntervalSeconds(int seconds);           // 0: no ClientConfig at all
  void SetReconnect(int count, int interval_seconds, int nonce_seconds);
  // Off: pings go unanswered, so the connection falls silent.
  void SetAnswerPings(bool answer);
  // The next upgrades are refused with this status and body (0: accepted again).
  void RefuseUpgrades(int status, const std::string& body);
  int Connections() const;  // accepted so far
  bool WaitForConnections(int n, std::chrono::milliseconds timeout) const;
  // Until n of the accepted connections have ended (closed by the client or dropped).
  bool WaitForEndedConnections(int n, std::chrono::milliseconds timeout) const;
  // To the latest connection; false when none is open.
  bool SendBinary(const std::string& data);
  bool SendText(const std::string& text);
  // Drops the latest connection without a close handshake.
  void CloseConnection();
  // A frame of this type ("event", "card") built as the platform builds it,
  // to the latest connection: the payload's bytes cut into `parts` data frames
  // with one message_id, each numbered by sum and seq, carrying the service id
  // of the connection's address. The frames' SeqIDs, in order; empty when no
  // connection is open.
  std::vector<uint64_t> PushFrames(const std::string& type, const std::string& payload, int parts = 1,
                                   const std::string& message_id = {});
  // Serves the control routes under /fake/ for tests in another process (the
  // standalone program): push frames, send bytes encoded elsewhere, drop the
  // connection, read what the client sent (decoded, and its bytes in base64),
  // change the ClientConfig. They are not recorded.
  void EnableControlRoutes();

  std::vector<ClientMessage> ClientMessages() const;
  // Waits until at least n messages matching pred arrived; returns them all (matching).
  std::vector<ClientMessage> WaitForClientMessages(size_t n, std::chrono::milliseconds timeout,
                                                   std::function<bool(const ClientMessage&)> pred = {}) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace kivo::fakes
