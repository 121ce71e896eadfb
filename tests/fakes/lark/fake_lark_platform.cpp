/*
 * Plays the platform on a loopback port, over HTTP and WebSocket. An accept thread gives each
 * connection a thread of its own, which records every ordinary request and answers it from a
 * script, a handler or the built-in replies. An upgrade on /ws passes the socket to a single I/O
 * thread, which from then on does all reading and writing of frames. What tests set and inspect
 * sits under one mutex, with one condition variable for all waits; the WebSocket state belongs to
 * the I/O thread, so other threads post work to it. Shutdown runs in the same direction: accept
 * thread, connection threads, I/O thread.
 */
#include "fakes/lark/fake_lark_platform.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "fakes/lark/fake_frame.h"
#include "fakes/lark/fake_request_rules.h"

namespace kivo::fakes {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;

namespace {

// The casts matter: tolower is undefined for a negative char, which a byte above 0x7f may be.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Segments count from 0, so in /open-apis/im/v1/messages/om_1/reply the message id is segment 4.
// An index past the end gives empty text.
std::string segmentAt(const std::string& path, size_t i) {
  auto s = PathSegments(path);
  return i < s.size() ? s[i] : "";
}

const char kJSONType[] = "application/json; charset=utf-8";

// A null data leaves the key out of the body, while an empty object keeps it.
FakeReply ok(json data) {
  json body = {{"code", 0}, {"msg", "ok"}};
  if (!data.is_null()) body["data"] = std::move(data);
  // A frame's payload read back may end inside a character.
  return {200, body.dump(-1, ' ', false, json::error_handler_t::replace), {{"Content-Type", kJSONType}}, {}};
}

// An error as the platform answers it: HTTP 400 for a request it refuses,
// the code and message in a JSON body.
FakeReply platformError(int status, int64_t code, const std::string& msg) {
  return {status, json{{"code", code}, {"msg", msg}}.dump(), {{"Content-Type", kJSONType}}, {}};
}

// A decimal service id as the connection's frames carry it; anything else is 0.
int32_t serviceNumber(const std::string& id) {
  // Nine digits at most, so the value always fits an int32 and stol cannot overflow.
  if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<int32_t>(std::stol(id));
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes become four characters; one or two left over are padded with '='. "Ma" is 0x4D
// 0x61, cut into 19, 22 and 4, which gives "TWE=".
std::string base64Encode(const std::string& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kBase64[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += std::string{kBase64[(v >> 18) & 63], kBase64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += std::string{kBase64[(v >> 18) & 63], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], '='};
  }
  return out;
}

// Collects six bits per character and puts out a byte whenever eight are there. For "TWE=" the
// count goes 6, 12 (out 'M', 4 left), 10 (out 'a', 2 left); the bits left at the '=' are dropped.
std::optional<std::string> base64Decode(const std::string& in) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* at = std::strchr(kBase64, c);
    // The test for a zero byte is needed because strchr finds the terminator of kBase64 and would
    // return a pointer past the 64 digits instead of null.
    if (c == 0 || at == nullptr) return std::nullopt;
    v = (v << 6) | uint32_t(at - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((v >> bits) & 0xff);
    }
  }
  return out;
}

// The raw bytes are given for every message, so another process can decode them itself. A text
// message, or a binary one that is not a frame, is marked undecoded and carries its size in place
// of the frame's fields.
json frameJSON(const ClientMessage& m) {
  json out = {{"connection", m.Connection}, {"binary", m.Binary}, {"bytes", base64Encode(m.Data)}};
  auto f = m.Binary ? DecodeFakeFrame(m.Data) : std::nullopt;
  if (!f) {
    out["undecoded"] = true;
    out["size"] = m.Data.size();
    return out;
  }
  json headers = json::array();
  for (const auto& [k, v] : f->Headers) headers.push_back({{"key", k}, {"value", v}});
  out["SeqID"] = f->SeqID;
  out["LogID"] = f->LogID;
  out["service"] = f->Service;
  out["method"] = f->Method;
  out["headers"] = std::move(headers);
  out["payload"] = f->Payload ? json(*f->Payload) : json(nullptr);
  out["LogIDNew"] = f->LogIDNew ? json(*f->LogIDNew) : json(nullptr);
  return out;
}

// One WebSocket with its queue of unsent messages, each a binary flag and its data. Once it is
// handed over, the queue and the flags are touched only on the I/O thread, which is why they have
// no lock.
struct WsConnection {
  explicit WsConnection(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
  std::deque<std::pair<bool, std::string>> outbox;
  bool writing = false;
  bool open = true;
  int id = 0;
  int32_t service = 0;  // from the service_id of the address it was opened with
};

}  // namespace

// The state behind the public class, shared by the test's threads, the connection threads and the
// I/O thread. The mutex is not recursive, so a method that locks it must not be called with it
// held.
struct FakeLarkPlatform::Impl {
  net::io_context ioc;
  // Keeps run() from returning while no connection has work pending; the destructor resets it.
  net::executor_work_guard<net::io_context::executor_type> guard{net::make_work_guard(ioc)};
  tcp::acceptor acceptor{ioc};
  std::thread ioThread, acceptThread;
  std::atomic<bool> stopping{false};
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  // In the order they were added. The same route may appear more than once, and its earlier entry
  // is used up first.
  std::vector<std::pair<std::string, std::deque<FakeReply>>> scripts;
  std::vector<std::pair<std::string, std::function<FakeReply(const RecordedRequest&)>>> handlers;
  std::vector<std::string> tokens;
  struct Hold {
    std::string route;
    size_t left = 0;  // requests still to hold
    std::function<bool(const RecordedRequest&)> match;
  };
  std::vector<Hold> holds;
  std::chrono::milliseconds answerDelay{0};
  size_t held = 0;                                      // answers held back now
  uint64_t releases = 0;                                // ReleaseHeld calls so far
  std::map<std::string, FakeReply> byUUID;              // answers of keys carried out
  std::vector<CreatedMessage> created;
  // When empty, the address handed out has no service_id at all.
  std::string serviceID = "7";
  // Zero leaves ClientConfig out of the endpoint's answer; a pong carries the settings all the
  // same.
  int pingSeconds = 120;
  int reconnectCount = -1, reconnectSeconds = 120, reconnectNonceSeconds = 30;
  bool answerPings = true;
  bool controlRoutes = false;
  uint64_t messagesBuilt = 0, framesBuilt = 0;  // numbering what the fake built
  int refuseStatus = 0;
  std::string refuseBody;
  int connections = 0;
  int endedConnections = 0;
  std::vector<ClientMessage> clientMessages;
  // Connection threads by id while they serve; a thread that is done moves
  // itself to endedThreads, joined at the next accept, so a long run of
  // short connections does not keep every finished thread's stack.
  std::map<std::thread::id, std::thread> connThreads;
  std::vector<std::thread> endedThreads;
  std::set<int> openSockets;  // native handles of HTTP connections, shut down at the end
  int counter = 0;

  // Only on the I/O thread.
  std::shared_ptr<WsConnection> latest;
  // Ended connections stay here too, until the destructor closes and drops them.
  std::vector<std::shared_ptr<WsConnection>> live;

  // Under mu.
  json clientConfig() const {
    // Used for the endpoint's answer, the payload of a pong and the client-config route, so a
    // client sees the same settings in all three.
    return {{"PingInterval", pingSeconds},
            {"ReconnectCount", reconnectCount},
            {"ReconnectInterval", reconnectSeconds},
            {"ReconnectNonce", reconnectNonceSeconds}};
  }

  // The built-in answers, tried from the top with the first matching route taken. It locks mu
  // itself where it needs it, so it is called without the lock.
  FakeReply defaultReply(const RecordedRequest& r) {
    const std::string& m = r.Method;
    const std::string& p = r.Path;
    if (RouteMatches("POST /callback/ws/endpoint", m, p)) {
      std::lock_guard lk(mu);
      std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws?device_id=fake-device";
      if (!serviceID.empty()) url += "&service_id=" + serviceID;
      json data = {{"URL", url}};
      if (pingSeconds != 0) data["ClientConfig"] = clientConfig();
      return ok(data);
    }
    if (RouteMatches("POST /open-apis/auth/v3/tenant_access_token/internal", m, p)) {
      std::lock_guard lk(mu);
      // Numbered by how many were issued: the first is t-fake-1. Tokens are not removed, so an
      // older one stays valid after a newer one is issued.
      std::string token = "t-fake-" + std::to_string(tokens.size() + 1);
      tokens.push_back(token);
      json body = {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", token}, {"expire", 7200}};
      return {200, body.dump(), {{"Content-Type", kJSONType}}, {}};
    }
    int n = 0;
    {
      std::lock_guard lk(mu);
      // One counter serves all the routes below, so ids never repeat but may skip: a message, a
      // reaction and another message give om_fake_1, r_fake_2 and om_fake_3.
      n = ++counter;
    }
    if (RouteMatches("GET /open-apis/bot/v3/info", m, p)) {
      json body = {{"code", 0}, {"msg", "ok"},
                   {"bot", {{"open_id", "ou_fake_bot"}, {"user_id", ""}, {"union_id", "on_fake_bot"}, {"app_name", "Fake Bot"}}}};
      return {200, body.dump(), {{"Content-Type", kJSONType}}, {}};
    }
    if (RouteMatches("POST /open-apis/im/v1/messages/:message_id/reply", m, p)) {
      // A reply in a new thread: the replied-to message becomes its root.
      json body = json::parse(r.Body, nullptr, false);
      if (body.is_object() && body.value("reply_in_thread", false)) {
        return ok({{"message_id", "om_fake_" + std::to_string(n)}, {"root_id", segmentAt(p, 4)},
                   {"parent_id", segmentAt(p, 4)}, {"thread_id", "omt_fake_" + std::to_string(n)}});
      }
      return ok({{"message_id", "om_fake_" + std::to_string(n)}, {"root_id", ""}, {"parent_id", ""}});
    }
    if (RouteMatches("POST /open-apis/im/v1/messages", m, p)) {
      return ok({{"message_id", "om_fake_" + std::to_string(n)}, {"root_id", ""}, {"parent_id", ""}});
    }
    if (RouteMatches("GET /open-apis/im/v1/messages/:message_id/resources/:file_key", m, p)) {
      // The resource's bytes, named by the key; a test scripts other answers.
      const std::string key = segmentAt(p, 6);
      return {200, "fake resource " + key,
              {{"Content-Type", "application/octet-stream"},
               {"Content-Disposition", "attachment; filename=\"" + key + ".bin\""}},
              {}};
    }
    if (RouteMatches("PATCH /open-apis/im/v1/messages/:message_id", m, p) ||
        RouteMatches("DELETE /open-apis/im/v1/messages/:message_id", m, p) ||
        RouteMatches("DELETE /open-apis/im/v1/chats/:chat_id/members", m, p)) {
      return ok(json::object());
    }
    if (RouteMatches("POST /open-apis/im/v1/messages/:message_id/reactions", m, p)) {
      return ok({{"reaction_id", "r_fake_" + std::to_string(n)}});
    }
    if (RouteMatches("POST /open-apis/contact/v3/users/batch_get_id", m, p)) {
      // Every address belongs to a user of the app.
      json users = json::array();
      json body = json::parse(r.Body, nullptr, false);
      if (body.is_object() && body.contains("emails") && body["emails"].is_array()) {
        // The number is drawn once per request, so all addresses of one call get the same user id.
        for (const auto& e : body["emails"]) users.push_back({{"email", e}, {"user_id", "ou_fake_" + std::to_string(n)}});
      }
      return ok({{"user_list", std::move(users)}});
    }
    if (RouteMatches("GET /open-apis/contact/v3/users/:user_id", m, p)) {
      std::string id = segmentAt(p, 4);
      return ok({{"user", {{"open_id", id}, {"name", "用户" + id}, {"nickname", ""}}}});
    }
    if (RouteMatches("GET /open-apis/im/v1/messages/:message_id", m, p)) {
      std::string id = segmentAt(p, 4);
      return ok({{"items", json::array({{{"message_id", id}, {"msg_type", "text"},
                                          {"body", {{"content", json{{"text", "quoted " + id}}.dump()}}},
                                          {"deleted", false}}})}});
    }
    if (RouteMatches("GET /open-apis/im/v1/messages", m, p)) return ok({{"items", json::array()}, {"has_more", false}});
    if (RouteMatches("POST /open-apis/im/v1/chats", m, p)) return ok({{"chat_id", "oc_fake_" + std::to_string(n)}});
    if (RouteMatches("GET /open-apis/im/v1/chats/:chat_id", m, p)) {
      return ok({{"name", "群" + segmentAt(p, 4)}, {"chat_mode", "group"}});
    }
    // A route with no built-in answer gets 404 unless a test scripts it or sets a handler.
    return platformError(404, 404, "not found");
  }

  // Picks the answer in a fixed order: refusal, script, token check, stored answer of a repeated
  // uuid, then handler or built-in reply. A scripted reply returns early, so it needs no token and
  // adds nothing to the created messages.
  FakeReply answer(const RecordedRequest& r) {
    // A request the platform refuses is refused whatever the test scripted:
    // a wrong request must not pass because its answer was written beforehand.
    if (auto refusal = RefuseRequest(r)) return platformError(400, refusal->Code, refusal->Msg);
    std::function<FakeReply(const RecordedRequest&)> handler;
    {
      std::lock_guard lk(mu);
      for (auto& [route, queue] : scripts) {
        // A queue that has run dry is passed over. After two scripted replies, the third request
        // falls to a later script of the route, or else to its handler or the built-in reply.
        if (RouteMatches(route, r.Method, r.Path) && !queue.empty()) {
          FakeReply reply = std::move(queue.front());
          queue.pop_front();
          return reply;
        }
      }
      for (auto& [route, h] : handlers) {
        // The loop does not stop at a match, so the handler set last wins. It is copied out
        // because it runs after the lock is released.
        if (RouteMatches(route, r.Method, r.Path)) handler = h;
      }
    }
    // The token route is exempt because a client has no token before calling it. The endpoint
    // route lies outside /open-apis/ and needs none either.
    bool needs_token = r.Path.rfind("/open-apis/", 0) == 0 &&
                       r.Path != "/open-apis/auth/v3/tenant_access_token/internal";
    if (needs_token) {
      std::string auth = r.Header("Authorization");
      bool known = false;
      {
        std::lock_guard lk(mu);
        // The whole header is compared, so only a token this fake issued, behind "Bearer ",
        // passes.
        for (const auto& t : tokens) known = known || auth == "Bearer " + t;
      }
      if (!known) return platformError(400, 99991663, "Invalid access token for authorization");
    }
    // Only these two routes create messages, so only they are checked for a repeated uuid and
    // recorded as created.
    const bool posting = r.Method == "POST" && (RouteMatches("POST /open-apis/im/v1/messages", r.Method, r.Path) ||
                                                RouteMatches("POST /open-apis/im/v1/messages/:message_id/reply",
                                                             r.Method, r.Path));
    std::string uuid;
    if (posting) {
      json body = json::parse(r.Body, nullptr, false);
      if (body.is_object() && body.contains("uuid") && body["uuid"].is_string()) uuid = body["uuid"].get<std::string>();
      std::lock_guard lk(mu);
      if (!uuid.empty()) {
        // A key already carried out gets its first answer again, with the same message id, and no
        // second message is recorded.
        if (auto it = byUUID.find(uuid); it != byUUID.end()) return it->second;
      }
    }
    // Called without mu, since defaultReply locks it and a handler may call methods of the fake
    // that do.
    FakeReply reply = handler ? handler(r) : defaultReply(r);
    if (posting && reply.Status == 200) {
      json body = json::parse(reply.Body, nullptr, false);
      // Only a success is stored under its uuid: status 200, code 0 and a data object. A send that
      // failed can therefore be tried again with the same key and be carried out. A body without a
      // code counts as a failure.
      if (body.is_object() && body.value("code", -1) == 0 && body.contains("data") && body["data"].is_object()) {
        std::lock_guard lk(mu);
        created.push_back({uuid, body["data"].value("message_id", ""), r.Path});
        if (!uuid.empty()) byUUID.emplace(uuid, reply);
      }
    }
    return reply;
  }

  // Whether this request's answer is held back: the next holds of its route.
  bool takeHold(const RecordedRequest& r) {
    std::lock_guard lk(mu);
    for (auto& h : holds) {
      // Entries are used in the order they were added, and one that is used up stays with left at
      // 0. The predicate runs under mu, so it must not call methods of the fake that lock it.
      if (h.left > 0 && RouteMatches(h.route, r.Method, r.Path) && (!h.match || h.match(r))) {
        --h.left;
        return true;
      }
    }
    return false;
  }

  // Waits for the next release rather than for a flag, so one ReleaseHeld frees everything waiting
  // at that moment and nothing that comes later. If releases is 3 on entry, the wait ends once it
  // is 4 or more, or when the fake stops.
  void waitWhileHeld() {
    std::unique_lock lk(mu);
    ++held;
    cv.notify_all();
    // Read under the same lock that raised held, so a release made after WaitForHeld has seen this
    // answer cannot be missed.
    const uint64_t seen = releases;
    cv.wait(lk, [&] { return releases != seen || stopping; });
    --held;
  }

  // Serves one connection on its own thread, request after request while it is kept alive. It ends
  // in a break, which shuts the socket down, or in the return after a WebSocket has taken the
  // socket over.
  void serveHTTP(tcp::socket sock) {
    // Taken now because the socket may be moved away before forget needs the number.
    int fd = sock.native_handle();
    // Lives outside the loop: a read may take in the start of the next request, and those bytes
    // must still be there for it.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) break;
      RecordedRequest r;
      r.Method = std::string(req.method_string());
      r.Target = std::string(req.target());
      auto q = r.Target.find('?');
      // Without a '?' q is npos, and substr then gives the whole target.
      r.Path = r.Target.substr(0, q);
      r.Query = q == std::string::npos ? "" : r.Target.substr(q + 1);
      for (const auto& f : req) r.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.Body = req.body();
      r.At = std::chrono::steady_clock::now();
      bool controlled = false;
      {
        std::lock_guard lk(mu);
        controlled = controlRoutes && r.Path.rfind("/fake/", 0) == 0;
      }
      // Answered before the request is recorded, so a test driving the fake does not find its own
      // calls among the service's. With control routes off, the same path is recorded and answered
      // like any other.
      if (controlled) {
        FakeReply reply;
        // A field of the wrong type, such as "parts": "two", makes the JSON library throw; here
        // that becomes a 400 instead of ending the process.
        try {
          reply = control(r);
        } catch (const json::exception& e) {
          reply = platformError(400, 400, e.what());
        }
        http::response<http::string_body> res{static_cast<http::status>(reply.Status), req.version()};
        for (const auto& [k, v] : reply.Headers) res.set(k, v);
        res.body() = reply.Body;
        // Closed after each answer: a test's idle connection must not keep it waiting when it ends.
        res.keep_alive(false);
        res.prepare_payload();
        http::write(sock, res, ec);
        break;
      }
      {
        std::lock_guard lk(mu);
        // Recorded before it is answered, so waiting tests see a request even while its answer is
        // held, delayed or a refusal.
        requests.push_back(r);
      }
      cv.notify_all();
      if (websocket::is_upgrade(req) && r.Path == "/ws") {
        int status = 0;
        std::string body;
        {
          std::lock_guard lk(mu);
          // Status 0 means upgrades are accepted.
          status = refuseStatus;
          body = refuseBody;
        }
        if (status != 0) {
          http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
          res.set(http::field::content_type, "text/plain");
          res.body() = body;
          res.prepare_payload();
          http::write(sock, res, ec);
          break;
        }
        // The handshake blocks this thread. The descriptor stays in openSockets until it is over,
        // so the destructor can still break it off.
        acceptWebSocket(std::move(sock), std::move(req), serviceNumber(r.QueryValue("service_id")));
        forget(fd);
        return;
      }
      // The hold is claimed first but waited for only after answer has run. A held message is thus
      // already created while its client still waits, which lets a test time the client out and
      // watch it retry.
      const bool hold = takeHold(r);
      FakeReply reply = answer(r);
      if (hold) waitWhileHeld();
      std::chrono::milliseconds delay = reply.Delay;
      {
        std::lock_guard lk(mu);
        // The general delay adds to the reply's own: 50 ms and 200 ms make 250 ms, counted after
        // any hold has ended.
        delay += answerDelay;
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      http::response<http::string_body> res{static_cast<http::status>(reply.Status), req.version()};
      for (const auto& [k, v] : reply.Headers) res.set(k, v);
      res.body() = reply.Body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    beast::error_code ignore;
    sock.shutdown(tcp::socket::shutdown_both, ignore);
    // Must come before the socket is closed at the end of this call. The system may give a closed
    // descriptor's number to another connection, which the destructor would then shut down by
    // mistake.
    forget(fd);
  }

  void forget(int fd) {
    std::lock_guard lk(mu);
    openSockets.erase(fd);
  }

  // A thread cannot join itself, so it leaves its handle for the accept thread or the destructor.
  // This is its last use of mu, which is what makes joining it under that lock possible.
  void connectionThreadEnded() {
    std::lock_guard lk(mu);
    auto it = connThreads.find(std::this_thread::get_id());
    if (it == connThreads.end()) return;  // the destructor took it and joins it
    endedThreads.push_back(std::move(it->second));
    connThreads.erase(it);
  }

  // Does the handshake on the connection thread, then posts the connection to the I/O thread and
  // does not touch it again. A failed handshake drops the connection without counting it.
  void acceptWebSocket(tcp::socket sock, http::request<http::string_body> req, int32_t service) {
    auto c = std::make_shared<WsConnection>(std::move(sock));
    c->service = service;
    beast::error_code ec;
    c->ws.accept(req, ec);
    if (ec) return;
    c->ws.binary(true);
    {
      std::lock_guard lk(mu);
      // Ids start at 1 and follow the order of finished handshakes; client messages carry them.
      c->id = ++connections;
    }
    net::post(ioc, [this, c] {
      live.push_back(c);
      latest = c;
      readNext(c);
      // Wakes those waiting for connections, since raising the count above did not notify.
      cv.notify_all();
    });
  }

  // Keeps one read pending at a time and starts the next from its own completion. The handler's
  // copy of c keeps the connection alive while a read is pending.
  void readNext(const std::shared_ptr<WsConnection>& c) {
    c->ws.async_read(c->buf, [this, c](beast::error_code ec, size_t) {
      if (ec) {
        // No further read is started after an error, so each connection is counted as ended once.
        c->open = false;
        {
          std::lock_guard lk(mu);
          ++endedConnections;
        }
        cv.notify_all();
        return;
      }
      ClientMessage m{c->id, c->ws.got_binary(), beast::buffers_to_string(c->buf.data()), std::chrono::steady_clock::now()};
      // Beast appends to the buffer, so without this the next message would begin with the bytes
      // of this one.
      c->buf.consume(c->buf.size());
      std::optional<FakeFrame> pong;
      {
        std::lock_guard lk(mu);
        // A binary control frame with type ping is answered by a pong carrying the current
        // settings, so a changed configuration reaches a client already connected. This must
        // happen before the message is moved into the record below.
        if (m.Binary && answerPings) {
          auto f = DecodeFakeFrame(m.Data);
          if (f && f->Method == 0 && f->Header("type") == "ping") {
            pong = FakeFrame{};
            pong->Service = c->service;
            pong->Headers = {{"type", "pong"}};
            pong->Payload = clientConfig().dump();
          }
        }
        clientMessages.push_back(std::move(m));
      }
      cv.notify_all();
      if (pong) enqueue(c, true, EncodeFakeFrame(*pong));
      readNext(c);
    });
  }

  // Sends the front of the queue and calls itself on completion until the queue is empty or the
  // connection has failed. Beast allows only one write at a time on a stream, and the writing flag
  // ensures that.
  void writeNext(const std::shared_ptr<WsConnection>& c) {
    if (c->outbox.empty() || !c->open) {
      c->writing = false;
      return;
    }
    c->writing = true;
    // Text or binary is a setting of the stream, not of a write, so it is set again for each
    // message.
    c->ws.binary(c->outbox.front().first);
    c->ws.async_write(net::buffer(c->outbox.front().second), [this, c](beast::error_code ec, size_t) {
      // Popped only now because the write reads straight from the queued string. Adding to the
      // back of a deque does not move its elements, so messages may be queued meanwhile.
      c->outbox.pop_front();
      if (ec) c->open = false;
      writeNext(c);
    });
  }

  // On the I/O thread.
  void enqueue(const std::shared_ptr<WsConnection>& c, bool binary, std::string data) {
    // A write in progress picks the new message up when it completes; otherwise sending starts
    // here.
    c->outbox.emplace_back(binary, std::move(data));
    if (!c->writing) writeNext(c);
  }

  // Waits until the I/O thread has queued the message, so true means queued, not delivered. That
  // wait keeps the captured references valid, and it would never end if called on the I/O thread
  // itself.
  bool send(bool binary, std::string data) {
    std::promise<bool> done;
    auto fut = done.get_future();
    net::post(ioc, [&, data = std::move(data)]() mutable {
      auto c = latest;
      if (!c || !c->open) return done.set_value(false);
      enqueue(c, binary, std::move(data));
      done.set_value(true);
    });
    return fut.get();
  }

  // Cuts the payload into frames that share a message id and returns their SeqIDs; an empty result
  // means no open connection. All parts are queued in one task of the I/O thread, so no other
  // message gets between them.
  std::vector<uint64_t> push(const std::string& type, const std::string& payload, int parts, std::string messageID) {
    parts = std::max(parts, 1);
    std::promise<std::vector<uint64_t>> done;
    auto fut = done.get_future();
    net::post(ioc, [&] {
      auto c = latest;
      if (!c || !c->open) return done.set_value({});
      std::vector<uint64_t> seqs;
      std::lock_guard lk(mu);
      const uint64_t n = ++messagesBuilt;
      if (messageID.empty()) messageID = "fake_msg_" + std::to_string(n);
      const std::string trace = "fake_trace_" + std::to_string(n);
      // Cut by bytes, as the platform cuts: a part may end inside a character.
      const size_t each = (payload.size() + parts - 1) / parts;
      for (int i = 0; i < parts; ++i) {
        FakeFrame f;
        f.SeqID = ++framesBuilt;
        // SeqIDs run on from 1 over all pushes, and the offset keeps the two numbers of a frame
        // apart: 1 goes with 100001.
        f.LogID = f.SeqID + 100000;
        f.Service = c->service;
        f.Method = 1;
        f.Headers = {{"type", type}, {"message_id", messageID}, {"sum", std::to_string(parts)},
                     {"seq", std::to_string(i)}, {"trace_id", trace}};
        // With more parts than the bytes fill, the start would pass the end and substr would
        // throw. For 10 bytes in 7 parts each is 2, so the last part would start at 12; it is held
        // at 10 and is empty.
        const size_t from = std::min(payload.size(), each * i);
        f.Payload = payload.substr(from, each);
        seqs.push_back(f.SeqID);
        enqueue(c, true, EncodeFakeFrame(f));
      }
      done.set_value(std::move(seqs));
    });
    return fut.get();
  }

  // Closes the TCP connection with no WebSocket close frame, so the client sees it break off. The
  // ended count rises later, when the pending read fails, so tests wait for that separately.
  // Without a connection it does nothing.
  void dropLatest() {
    std::promise<void> done;
    net::post(ioc, [&] {
      if (auto c = latest) {
        c->open = false;
        beast::error_code ignore;
        c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignore);
        c->ws.next_layer().close(ignore);
      }
      done.set_value();
    });
    done.get_future().wait();
  }

  // The routes a test in another process drives the fake with.
  FakeReply control(const RecordedRequest& r) {
    const std::string& m = r.Method;
    const std::string& p = r.Path;
    // An empty body counts as {}, so routes that need no fields can be called without one.
    json body = r.Body.empty() ? json::object() : json::parse(r.Body, nullptr, false);
    if (!body.is_object()) return platformError(400, 400, "body is not a JSON object");
    if (RouteMatches("POST /fake/push", m, p)) {
      if (!body.contains("payload") || !body["payload"].is_string()) {
        return platformError(400, 400, "payload must be text");
      }
      const int parts = body.value("parts", 1);
      if (parts < 1 || parts > 1000) return platformError(400, 400, "parts must be 1 to 1000");
      auto seqs = push(body.value("type", "event"), body["payload"].get<std::string>(), parts,
                       body.value("message_id", ""));
      // With at least one part there is at least one SeqID, so an empty list can only mean that
      // nothing was connected.
      if (seqs.empty()) return platformError(409, 409, "no open connection");
      return ok({{"SeqIDs", seqs}});
    }
    if (RouteMatches("POST /fake/send", m, p)) {
      // Bytes a test encoded itself, as one binary message to the latest connection.
      auto bytes = body.contains("bytes") && body["bytes"].is_string() ? base64Decode(body["bytes"].get<std::string>())
                                                                       : std::nullopt;
      if (!bytes) return platformError(400, 400, "bytes must be base64 text");
      if (!send(true, *bytes)) return platformError(409, 409, "no open connection");
      return ok(json::object());
    }
    if (RouteMatches("POST /fake/drop", m, p)) {
      dropLatest();
      return ok(json::object());
    }
    if (RouteMatches("GET /fake/frames", m, p)) {
      json frames = json::array();
      std::lock_guard lk(mu);
      for (const auto& msg : clientMessages) frames.push_back(frameJSON(msg));
      return ok({{"frames", std::move(frames)}});
    }
    if (RouteMatches("GET /fake/connections", m, p)) {
      json counts;
      {
        std::lock_guard lk(mu);
        counts = {{"accepted", connections}, {"ended", endedConnections}};
      }
      // A connection counted here takes pushed frames: the I/O thread has taken it over.
      std::promise<void> seen;
      net::post(ioc, [&] { seen.set_value(); });
      seen.get_future().wait();
      return ok(counts);
    }
    if (RouteMatches("GET /fake/requests", m, p)) {
      json out = json::array();
      std::lock_guard lk(mu);
      for (const auto& q : requests) {
        json headers = json::object();
        // A header sent more than once keeps its last value here, since the names are keys of an
        // object.
        for (const auto& [k, v] : q.Headers) headers[k] = v;
        out.push_back({{"method", q.Method}, {"target", q.Target}, {"headers", std::move(headers)}, {"body", q.Body}});
      }
      return ok({{"requests", std::move(out)}});
    }
    if (RouteMatches("POST /fake/client-config", m, p)) {
      std::lock_guard lk(mu);
      // Keys left out of the body keep their present value. The new settings go out with the next
      // endpoint answer and the next pong.
      pingSeconds = body.value("PingInterval", pingSeconds);
      reconnectCount = body.value("ReconnectCount", reconnectCount);
      reconnectSeconds = body.value("ReconnectInterval", reconnectSeconds);
      reconnectNonceSeconds = body.value("ReconnectNonce", reconnectNonceSeconds);
      return ok(clientConfig());
    }
    return platformError(404, 404, "not found");
  }
};

// The first match wins, ignoring case. Empty text may mean an absent or an empty header; HasHeader
// tells the two apart.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& h : Headers) {
    if (iequals(h.first, name)) return true;
  }
  return false;
}

// Values come back as sent, with no percent-decoding. In "a=1&b&c=3", c gives "3" and b gives
// empty text, the same as a key that is not there.
std::string RecordedRequest::QueryValue(const std::string& key) const {
  size_t start = 0;
  while (start <= Query.size()) {
    size_t amp = Query.find('&', start);
    if (amp == std::string::npos) amp = Query.size();
    std::string pair = Query.substr(start, amp - start);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    start = amp + 1;
  }
  return {};
}

// Binds and listens before the threads start, so a client can connect as soon as the constructor
// returns. Port 0 lets the system choose a free port, which is read back for the base address.
FakeLarkPlatform::FakeLarkPlatform() : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  i.acceptor.open(ep.protocol());
  i.acceptor.set_option(net::socket_base::reuse_address(true));
  i.acceptor.bind(ep);
  i.acceptor.listen();
  port_ = i.port = i.acceptor.local_endpoint().port();
  i.ioThread = std::thread([&i] { i.ioc.run(); });
  i.acceptThread = std::thread([&i] {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(i.ioc);
      i.acceptor.accept(sock, ec);
      if (ec || i.stopping) return;
      // Held until the new thread is in connThreads, so even one that ends at once finds its own
      // entry there.
      std::lock_guard lk(i.mu);
      // Cannot deadlock although mu is held: a thread in this list needs the lock no more.
      for (auto& t : i.endedThreads) t.join();
      i.endedThreads.clear();
      i.openSockets.insert(sock.native_handle());
      std::thread t([&i, s = std::move(sock)]() mutable {
        i.serveHTTP(std::move(s));
        i.connectionThreadEnded();
      });
      // Taken before the move, which leaves t without an id.
      const auto id = t.get_id();
      i.connThreads.emplace(id, std::move(t));
    }
  });
}

// Stops the threads in the order in which they hand work on, so that nothing new can reach a stage
// already stopped.
FakeLarkPlatform::~FakeLarkPlatform() {
  Impl& i = *impl_;
  {
    std::lock_guard lk(i.mu);
    // Set under mu so that a held answer cannot check it, find it false and then miss the
    // notification.
    i.stopping = true;
  }
  i.cv.notify_all();
  beast::error_code ec;
  ::shutdown(i.acceptor.native_handle(), SHUT_RDWR);
  // Shutting the listening socket down makes the blocked accept return. Once this thread is
  // joined, nothing adds to openSockets or connThreads any more.
  i.acceptThread.join();
  {
    std::lock_guard lk(i.mu);
    // Only shut down, not closed: this wakes a thread blocked on its socket, and the thread closes
    // it itself.
    for (int fd : i.openSockets) ::shutdown(fd, SHUT_RDWR);
  }
  // The handles are moved out under mu but joined without it, since threads that are still ending
  // need the lock in forget and connectionThreadEnded.
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(i.mu);
    threads.swap(i.endedThreads);
    for (auto& [id, t] : i.connThreads) threads.push_back(std::move(t));
    i.connThreads.clear();
  }
  for (auto& t : threads) t.join();
  std::promise<void> closed;
  // Runs on the I/O thread, which owns these sockets. The connection threads are joined by now, so
  // no further WebSocket can be handed over.
  net::post(i.ioc, [&] {
    for (auto& c : i.live) {
      beast::error_code ignore;
      c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignore);
      c->ws.next_layer().close(ignore);
    }
    closed.set_value();
  });
  closed.get_future().wait();
  i.guard.reset();
  i.ioc.stop();
  i.ioThread.join();
  i.live.clear();
  i.latest.reset();
  i.acceptor.close(ec);
}

std::string FakeLarkPlatform::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Adds to earlier scripts of the route instead of replacing them.
void FakeLarkPlatform::Script(const std::string& route, std::vector<FakeReply> replies) {
  std::lock_guard lk(impl_->mu);
  impl_->scripts.emplace_back(route, std::deque<FakeReply>(replies.begin(), replies.end()));
}

// The handler runs on connection threads, so it may be called for several requests at once and
// must guard what it shares.
void FakeLarkPlatform::SetHandler(const std::string& route, std::function<FakeReply(const RecordedRequest&)> handler) {
  std::lock_guard lk(impl_->mu);
  impl_->handlers.emplace_back(route, std::move(handler));
}

// Without a predicate, the next n requests of the route are held.
void FakeLarkPlatform::HoldNext(const std::string& route, size_t n,
                                std::function<bool(const RecordedRequest&)> match) {
  std::lock_guard lk(impl_->mu);
  impl_->holds.push_back({route, n, std::move(match)});
}

// Counts the answers waiting now, not all those held so far; released ones drop out again.
bool FakeLarkPlatform::WaitForHeld(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->held >= n; });
}

// Frees only answers already waiting, so call WaitForHeld first. Holds not yet used stay in force
// and need another release.
void FakeLarkPlatform::ReleaseHeld() {
  {
    std::lock_guard lk(impl_->mu);
    ++impl_->releases;
  }
  impl_->cv.notify_all();
}

// Slows ordinary HTTP answers only; control routes and upgrades do not pass through the delay.
void FakeLarkPlatform::SetAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mu);
  impl_->answerDelay = delay;
}

std::vector<CreatedMessage> FakeLarkPlatform::CreatedMessages() const {
  std::lock_guard lk(impl_->mu);
  return impl_->created;
}

std::vector<RecordedRequest> FakeLarkPlatform::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeLarkPlatform::Requests(const std::string& route) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (RouteMatches(route, r.Method, r.Path)) out.push_back(r);
  }
  return out;
}

// Counts the record anew at each wake, so requests from before the call count too and those
// removed by ClearRequests do not.
bool FakeLarkPlatform::WaitForRequests(const std::string& route, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    size_t count = 0;
    for (const auto& r : impl_->requests) count += RouteMatches(route, r.Method, r.Path) ? 1 : 0;
    return count >= n;
  });
}

// Forgets the requests alone: tokens stay valid, and a uuid already carried out still gets its
// first answer.
void FakeLarkPlatform::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

std::vector<std::string> FakeLarkPlatform::IssuedTokens() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tokens;
}

// Applies to addresses handed out from now on; an open connection keeps the number it came with.
// Text that is not a decimal number still goes into the address, but the frames then carry 0.
void FakeLarkPlatform::SetServiceID(const std::string& service_id) {
  std::lock_guard lk(impl_->mu);
  impl_->serviceID = service_id;
}

void FakeLarkPlatform::SetPingIntervalSeconds(int seconds) {
  std::lock_guard lk(impl_->mu);
  impl_->pingSeconds = seconds;
}

// Status 0 accepts upgrades again. Connections already open are not affected.
void FakeLarkPlatform::RefuseUpgrades(int status, const std::string& body) {
  std::lock_guard lk(impl_->mu);
  impl_->refuseStatus = status;
  impl_->refuseBody = body;
}

// All connections accepted so far, ended ones included; refused upgrades do not count.
int FakeLarkPlatform::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

bool FakeLarkPlatform::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  bool got = impl_->cv.wait_for(lk, timeout, [&] { return impl_->connections >= n; });
  lk.unlock();
  if (!got) return false;
  // The connection is usable once the I/O thread has taken it over.
  std::promise<void> seen;
  net::post(impl_->ioc, [&] { seen.set_value(); });
  seen.get_future().wait();
  return true;
}

bool FakeLarkPlatform::WaitForEndedConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->endedConnections >= n; });
}

// Sends the bytes as they are, frame or not, so a test can also send broken ones. False means
// there was no open connection.
bool FakeLarkPlatform::SendBinary(const std::string& data) { return impl_->send(true, data); }
bool FakeLarkPlatform::SendText(const std::string& text) { return impl_->send(false, text); }

void FakeLarkPlatform::CloseConnection() { impl_->dropLatest(); }

// An empty message_id gets a generated one; passing the same id again lets a test repeat a
// message.
std::vector<uint64_t> FakeLarkPlatform::PushFrames(const std::string& type, const std::string& payload, int parts,
                                                   const std::string& message_id) {
  return impl_->push(type, payload, parts, message_id);
}

void FakeLarkPlatform::EnableControlRoutes() {
  std::lock_guard lk(impl_->mu);
  impl_->controlRoutes = true;
}

void FakeLarkPlatform::SetReconnect(int count, int interval_seconds, int nonce_seconds) {
  std::lock_guard lk(impl_->mu);
  impl_->reconnectCount = count;
  impl_->reconnectSeconds = interval_seconds;
  impl_->reconnectNonceSeconds = nonce_seconds;
}

// Pings left unanswered are still recorded among the client messages.
void FakeLarkPlatform::SetAnswerPings(bool answer) {
  std::lock_guard lk(impl_->mu);
  impl_->answerPings = answer;
}

std::vector<ClientMessage> FakeLarkPlatform::ClientMessages() const {
  std::lock_guard lk(impl_->mu);
  return impl_->clientMessages;
}

// On a timeout it returns what has matched so far, so the caller checks the size. The predicate
// runs under mu and must not call methods of the fake that lock it.
std::vector<ClientMessage> FakeLarkPlatform::WaitForClientMessages(size_t n, std::chrono::milliseconds timeout,
                                                                   std::function<bool(const ClientMessage&)> pred) const {
  std::unique_lock lk(impl_->mu);
  std::vector<ClientMessage> out;
  impl_->cv.wait_for(lk, timeout, [&] {
    // The list is rebuilt at each wake; without this, messages seen earlier would be added twice.
    out.clear();
    for (const auto& m : impl_->clientMessages) {
      if (!pred || pred(m)) out.push_back(m);
    }
    return out.size() >= n;
  });
  return out;
}

}  // namespace kivo::fakes
