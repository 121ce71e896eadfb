#include "lark/ws_client.h"

#include <algorithm>
#include <thread>

#include "common/base64.h"
#include "common/log.h"
#include "common/percent_encoding.h"
#include "lark/frame.h"
#include "common/http_status_text.h"
#include "common/worker_pool.h"
#include "lark/ws_conn.h"

namespace kivo::lark {

namespace {

constexpr size_t kBodyQuoteLimit = 2048;

std::string queryValue(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest(url);
  rest.remove_prefix(q + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
  }
  return {};
}

int32_t parseServiceID(const std::string& s) {
  if (s.empty()) return 0;
  try {
    size_t used = 0;
    long long v = std::stoll(s, &used, 10);
    if (used != s.size() || v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<int32_t>(v);
  } catch (...) {
    return 0;
  }
}

}  // namespace

LarkBridgeWSClient::LarkBridgeWSClient(LarkBridgeWSClientOptions opts)
    : opts_(std::move(opts)),
      pingEveryMs_(opts_.PingEvery.count() > 0 ? opts_.PingEvery.count() : 120000),
      splits_(opts_.Splits) {
  if (opts_.RetryEvery.count() <= 0) opts_.RetryEvery = std::chrono::milliseconds(2000);
  if (!opts_.Send) opts_.Send = HttpDo;
}

LarkBridgeWSClient::~LarkBridgeWSClient() { (void)Close(); }  // a destructor has nobody to report to

void LarkBridgeWSClient::setStatus(const char* s) {
  std::lock_guard lk(statusMu_);
  status_ = s;
}

std::string LarkBridgeWSClient::Status() const {
  std::lock_guard lk(statusMu_);
  return status_;
}

Error LarkBridgeWSClient::Start(const Context& ctx) {
  setStatus("connecting");
  WorkerPool pool(opts_.Workers);
  // Incomplete split payloads are dropped on time even when no frame follows;
  // every way out of the loop below has ctx ended, which ends this thread.
  std::thread sweeper([this, ctx] {
    const auto every = std::clamp<std::chrono::milliseconds>(splits_.Limits().Expiry / 10, std::chrono::milliseconds(10),
                                                             std::chrono::milliseconds(1000));
    while (!ctx.WaitFor(every)) splits_.Expire(SplitPayloads::Clock::now());
  });
  Error result;
  for (;;) {
    if (Error err = connect(ctx)) {
      if (ctx.Done()) {
        result = ctx.Err();
        break;
      }
      log::Printf("lark bridge ws connect failed: {}", err.message());
      setStatus("reconnecting");
      if (Error w = waitBeforeReconnect(ctx)) {
        result = w;
        break;
      }
      continue;
    }
    std::shared_ptr<WsConn> conn;
    {
      std::lock_guard lk(writeMu_);
      conn = conn_;
    }
    auto [connCtx, cancel] = Context::WithCancel(ctx);
    // The ping thread also ends the read when the whole client is stopped.
    std::thread pinger([this, c = connCtx, ctx] {
      pingLoop(c);
      if (ctx.Done()) (void)Close();  // stopping: the read ends either way
    });
    Error readErr = conn ? receiveLoop(conn, pool, ctx) : Error::New("connection is closed");
    log::Printf("lark bridge ws disconnected: {}", readErr.message());
    cancel();
    pinger.join();
    (void)Close();  // the connection is replaced either way
    setStatus("reconnecting");
    if (ctx.Done()) {
      result = ctx.Err();
      break;
    }
    if (Error w = waitBeforeReconnect(ctx)) {
      result = w;
      break;
    }
  }
  sweeper.join();
  setStatus("stopped");
  return result;
}

Error LarkBridgeWSClient::waitBeforeReconnect(const Context& ctx) {
  if (ctx.WaitFor(opts_.RetryEvery)) return ctx.Err();
  return Error();
}

Error LarkBridgeWSClient::connect(const Context& ctx) {
  auto url = getConnURL(ctx);
  if (!url) return url.error();
  WsDialOptions dial;
  // A connection that stays silent for three ping intervals is dead.
  dial.IdleTimeout = PingEvery() * 3;
  auto conn = DialWebSocket(*url, dial);
  if (!conn) return conn.error();
  {
    std::lock_guard lk(writeMu_);
    conn_ = std::shared_ptr<WsConn>(std::move(*conn));
  }
  serviceID_ = queryValue(*url, "service_id");
  setStatus("connected");
  log::Printf("lark bridge ws connected");
  return Error();
}

Result<std::string> LarkBridgeWSClient::getConnURL(const Context& ctx) {
  HttpRequest req;
  req.method = "POST";
  req.url = opts_.BaseURL + RequestPath("/callback/ws/endpoint");
  // Only the locale: no content type of our own on this request.
  req.headers = {{"locale", "zh"}, {"Content-Type", ""}};
  req.body = JsonDump(Json{{"AppID", opts_.AppID}, {"AppSecret", opts_.AppSecret}});
  req.timeout = opts_.EndpointTimeout;
  if (ctx.HasDeadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline() - Context::Clock::now());
    if (left < req.timeout) req.timeout = std::max(left, std::chrono::milliseconds(1));
  }
  auto resp = opts_.Send(req);
  if (!resp) return resp.error();
  if (resp->status != 200) {
    return Error::New("lark ws endpoint returned " + HttpStatusText(resp->status) + ": " +
                      resp->body.substr(0, kBodyQuoteLimit));
  }
  auto answer = JsonParse(resp->body);
  if (!answer) return answer.error();
  const Json& a = *answer;
  int64_t code = 0;
  std::string msg, url;
  if (a.is_object()) {
    if (auto c = a.find("code"); c != a.end() && c->is_number_integer()) code = c->get<int64_t>();
    if (auto m = a.find("msg"); m != a.end() && m->is_string()) msg = m->get<std::string>();
  }
  if (code != 0) return Error::New("lark ws endpoint returned code " + std::to_string(code) + ": " + msg);
  const Json* data = a.is_object() && a.contains("data") ? &a["data"] : nullptr;
  if (data && data->is_object()) {
    if (auto u = data->find("URL"); u != data->end() && u->is_string()) url = u->get<std::string>();
  }
  if (url.empty()) return Error::New("lark ws endpoint returned empty url");
  if (data->contains("ClientConfig") && (*data)["ClientConfig"].is_object()) {
    const Json& cc = (*data)["ClientConfig"];
    if (auto p = cc.find("PingInterval"); p != cc.end() && p->is_number_integer() && p->get<int64_t>() > 0) {
      pingEveryMs_.store(p->get<int64_t>() * 1000);
    }
  }
  return url;
}

Error LarkBridgeWSClient::receiveLoop(const std::shared_ptr<WsConn>& conn, WorkerPool& pool, const Context& ctx) {
  for (;;) {
    auto msg = conn->Read();
    if (!msg) return msg.error();
    if (!msg->Binary) continue;
    // Parts are joined here, in the order they arrive, so that the part
    // answered is the one that arrived last and completed its set; only the
    // handling runs on the pool.
    auto taken = takeFrame(msg->Data);
    if (!taken) continue;
    pool.Submit([this, ctx, t = std::make_shared<std::pair<Frame, std::string>>(std::move(*taken))] {
      handleFrame(ctx, std::move(t->first), t->second);
    });
  }
}

std::optional<std::pair<Frame, std::string>> LarkBridgeWSClient::takeFrame(const std::string& bytes) {
  auto decoded = DecodeFrame(bytes);
  if (!decoded) {
    log::Printf("lark bridge ws unmarshal frame failed: {}", decoded.error().message());
    return std::nullopt;
  }
  Frame frame = std::move(*decoded);
  if (frame.Method != kFrameMethodData) return std::nullopt;
  std::string type = frame.HeaderValue("type");
  if (type != "card" && type != "event") return std::nullopt;
  // A part of a split payload waits for the others, unanswered; the part that
  // completes the set carries the joined payload on, and only it is answered.
  auto joined = splits_.Add(frame, SplitPayloads::Clock::now());
  if (!joined) return std::nullopt;
  return std::pair<Frame, std::string>{std::move(frame), std::move(*joined)};
}

void LarkBridgeWSClient::handleFrame(const Context& ctx, Frame frame, const std::string& payload) {
  const std::string type = frame.HeaderValue("type");
  auto started = std::chrono::steady_clock::now();

  Error handlerErr;
  std::optional<Json> response;
  if (type == "card") {
    if (opts_.Cards) {
      auto r = opts_.Cards(ctx, payload);
      if (r) {
        response = std::move(*r);
      } else {
        handlerErr = r.error();
      }
    }
  } else if (opts_.Handler) {
    auto r = opts_.Handler->Dispatch(ctx, payload);
    if (r) {
      response = std::move(*r);
    } else {
      handlerErr = r.error();
    }
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  frame.Headers.push_back({"biz_rt", std::to_string(elapsed.count())});

  Json reply = Json::object();
  reply["code"] = 200;
  reply["headers"] = nullptr;
  reply["data"] = nullptr;
  if (handlerErr) {
    log::Printf("lark bridge ws handle {} failed: {}", type, handlerErr.message());
    reply["code"] = 500;
  } else if (response) {
    try {
      reply["data"] = base64::Encode(JsonDump(*response));
    } catch (const std::exception& e) {
      log::Printf("lark bridge ws marshal response failed: {}", e.what());
      reply["code"] = 500;
    }
  }
  std::string replyText = JsonDump(reply);
  if (type == "card") log::Printf("lark bridge ws card response payload={}", replyText);
  frame.Payload = replyText;
  auto encoded = EncodeFrame(frame);
  if (!encoded) {
    log::Printf("lark bridge ws marshal frame failed: {}", encoded.error().message());
    return;
  }
  if (Error err = writeMessage(std::move(*encoded))) {
    log::Printf("lark bridge ws write response failed: {}", err.message());
  }
}

void LarkBridgeWSClient::pingLoop(const Context& ctx) {
  const auto every = PingEvery();
  const int32_t service = parseServiceID(serviceID_);
  while (!ctx.WaitFor(every)) {
    {
      std::lock_guard lk(writeMu_);
      if (!conn_) continue;
    }
    Frame ping;
    ping.Service = service;
    ping.Method = kFrameMethodControl;
    ping.Headers.push_back({"type", "ping"});
    auto encoded = EncodeFrame(ping);
    if (!encoded) continue;
    if (Error err = writeMessage(std::move(*encoded))) {
      log::Printf("lark bridge ws ping failed: {}", err.message());
      return;
    }
  }
}

Error LarkBridgeWSClient::writeMessage(std::string data) {
  std::lock_guard lk(writeMu_);
  if (!conn_) return Error::New("connection is closed");
  return conn_->WriteBinary(std::move(data));
}

Error LarkBridgeWSClient::Close() {
  setStatus("disconnected");
  std::lock_guard lk(writeMu_);
  if (!conn_) return Error();
  Error err = conn_->Close();
  conn_.reset();
  return err;
}

}  // namespace kivo::lark
