#include "lark/ws_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/base64.h"
#include "common/log.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/frame.h"

namespace kivo::lark {
namespace {

using namespace std::chrono_literals;
using fakes::ClientMessage;
using fakes::FakeLarkPlatform;
using fakes::FakeReply;

// Runs a client against the fake on a thread of its own, stopped at the end.
class RunningClient {
 public:
  RunningClient(FakeLarkPlatform& fake, std::shared_ptr<EventDispatcher> events, CardHandler cards = {},
                std::chrono::milliseconds retry = 300ms, size_t workers = 16) {
    LarkBridgeWSClientOptions o;
    o.BaseURL = fake.BaseURL();
    o.AppID = "cli_test";
    o.AppSecret = "secret-1";
    o.Handler = std::move(events);
    o.Cards = std::move(cards);
    o.RetryEvery = retry;
    o.Workers = workers;
    client_ = std::make_unique<LarkBridgeWSClient>(o);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, c = ctx] { result_ = client_->Start(c); });
  }
  ~RunningClient() { (void)Stop(); }
  Error Stop() {
    if (thread_.joinable()) {
      cancel_();
      (void)client_->Close();
      thread_.join();
    }
    return result_;
  }
  LarkBridgeWSClient& client() { return *client_; }

 private:
  std::unique_ptr<LarkBridgeWSClient> client_;
  std::function<void()> cancel_;
  std::thread thread_;
  Error result_;
};

Frame dataFrame(uint64_t seq, const std::string& type, const std::string& payload) {
  Frame f;
  f.SeqID = seq;
  f.LogID = seq + 1000;
  f.Service = 7;
  f.Method = kFrameMethodData;
  f.Headers = {{"type", type}, {"message_id", "msg-" + std::to_string(seq)}, {"sum", "1"}, {"seq", "0"}};
  f.PayloadEncoding = "";
  f.PayloadType = "";
  f.Payload = payload;
  f.LogIDNew = "new-" + std::to_string(seq);
  return f;
}

bool isReplyTo(const ClientMessage& m, uint64_t seq) {
  auto f = DecodeFrame(m.Data);
  return m.Binary && f.ok() && f->Method == kFrameMethodData && f->SeqID == seq;
}

std::string messageEvent() {
  return R"({"schema":"2.0","header":{"event_id":"e1","event_type":"im.message.receive_v1","app_id":"cli_test"},)"
         R"("event":{"message":{"message_id":"om_1","chat_id":"oc_1","message_type":"text","content":"{\"text\":\"hi\"}"},)"
         R"("sender":{"sender_id":{"open_id":"ou_1"},"sender_type":"user"}}})";
}

std::shared_ptr<EventDispatcher> quietDispatcher() {
  auto d = std::make_shared<EventDispatcher>();
  d->On("im.message.receive_v1", [](const Context&, const Json&) -> Result<std::optional<Json>> { return std::optional<Json>(); });
  return d;
}

TEST(LarkLongConnection, EndpointRequestHasExactBodyAndHeaders) {
  FakeLarkPlatform fake;
  RunningClient run(fake, quietDispatcher());
  ASSERT_TRUE(fake.WaitForConnections(1, 5s));
  auto reqs = fake.Requests("POST /callback/ws/endpoint");
  ASSERT_GE(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Target, "/callback/ws/endpoint");
  EXPECT_EQ(r.Body, R"({"AppID":"cli_test","AppSecret":"secret-1"})");
  EXPECT_EQ(r.Header("locale"), "zh");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_FALSE(r.HasHeader("Authorization"));
  // The fake sees the upgrade a moment before the client records it.
  for (int i = 0; i < 500 && run.client().Status() != "connected"; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(run.client().Status(), "connected");
}

TEST(LarkLongConnection, PingCarriesServiceIDAtThePlatformsInterval) {
  struct Case {
    std::string serviceID;
    int32_t want;
  } cases[] = {{"42", 42}, {"", 0}, {"abc", 0}};
  for (const auto& c : cases) {
    FakeLarkPlatform fake;
    fake.SetServiceID(c.serviceID);
    fake.SetPingIntervalSeconds(1);
    RunningClient run(fake, quietDispatcher());
    auto pings = fake.WaitForClientMessages(2, 5s);
    ASSERT_GE(pings.size(), 2u) << c.serviceID;
    EXPECT_EQ(run.client().PingEvery(), 1000ms);
    auto f = DecodeFrame(pings[0].Data);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(pings[0].Binary);
    EXPECT_EQ(f->SeqID, 0u);
    EXPECT_EQ(f->LogID, 0u);
    EXPECT_EQ(f->Service, c.want) << c.serviceID;
    EXPECT_EQ(f->Method, kFrameMethodControl);
    EXPECT_EQ(f->Headers, (std::vector<FrameHeader>{{"type", "ping"}}));
    EXPECT_FALSE(f->Payload.has_value());
    auto gap = pings[1].At - pings[0].At;
    EXPECT_GT(gap, 700ms);
    EXPECT_LT(gap, 1500ms);
  }
}

TEST(LarkLongConnection, ReconnectsAfterThePlatformDropsTheSocket) {
  FakeLarkPlatform fake;
  RunningClient run(fake, quietDispatcher(), {}, 400ms);
  ASSERT_TRUE(fake.WaitForConnections(1, 5s));
  for (int i = 0; i < 500 && run.client().Status() != "connected"; ++i) std::this_thread::sleep_for(2ms);
  std::vector<std::string> seen;
  std::atomic<bool> watching{true};
  std::atomic<bool> sampled{false};
  std::thread watcher([&] {
    while (watching) {
      std::string s = run.client().Status();
      if (seen.empty() || seen.back() != s) seen.push_back(s);
      sampled = true;
      std::this_thread::sleep_for(1ms);
    }
  });
  // The drop comes only after the watcher has seen the first connection.
  while (!sampled) std::this_thread::sleep_for(1ms);
  auto closedAt = std::chrono::steady_clock::now();
  fake.CloseConnection();
  ASSERT_TRUE(fake.WaitForConnections(2, 5s));
  auto reconnectAt = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(50ms);
  watching = false;
  watcher.join();
  EXPECT_GE(reconnectAt - closedAt, 400ms);
  EXPECT_EQ(fake.Requests("POST /callback/ws/endpoint").size(), 2u);
  // "disconnected" may be too brief to be seen between the two.
  std::vector<std::string> filtered;
  for (const auto& s : seen) {
    if (s != "disconnected") filtered.push_back(s);
  }
  EXPECT_EQ(filtered, (std::vector<std::string>{"connected", "reconnecting", "connected"}));
  EXPECT_TRUE(run.Stop().Is(Context::ErrCanceled()));
  EXPECT_EQ(run.client().Status(), "stopped");
}

TEST(LarkLongConnection, SilentConnectionIsClosedAfterThreePingIntervals) {
  FakeLarkPlatform fake;
  fake.SetPingIntervalSeconds(1);
  fake.SetAnswerPings(false);  // a platform that has gone quiet
  RunningClient run(fake, quietDispatcher(), {}, 100ms);
  ASSERT_TRUE(fake.WaitForConnections(1, 5s));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(fake.WaitForConnections(2, 8s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2500ms);
}

TEST(LarkLongConnection, EventFrameGetsTheExactReply) {
  FakeLarkPlatform fake;
  std::atomic<int> calls{0};
  auto d = std::make_shared<EventDispatcher>();
  std::string seenMessageID;
  d->On("im.message.receive_v1", [&](const Context&, const Json& env) -> Result<std::optional<Json>> {
    seenMessageID = env["event"]["message"]["message_id"].get<std::string>();
    ++calls;
    return std::optional<Json>();
  });
  RunningClient run(fake, d);
  ASSERT_TRUE(fake.WaitForConnections(1, 5s));
  Frame sent = dataFrame(11, "event", messageEvent());
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(sent)));
  auto replies = fake.WaitForClientMessages(1, 5s, [](const ClientMessage& m) { return isReplyTo(m, 11); });
  ASSERT_EQ(replies.size(), 1u);
  auto got = DecodeFrame(replies[0].Data);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seenMessageID, "om_1");
  EXPECT_EQ(got->LogID, 1011u);
  EXPECT_EQ(got->Service, 7);
  EXPECT_EQ(got->Method, 1);
  EXPECT_EQ(got->LogIDNew, "new-11");
  ASSERT_EQ(got->Headers.size(), sent.Headers.size() + 1);
  for (size_t i = 0; i < sent.Headers.size(); ++i) EXPECT_EQ(got->Headers[i], sent.Headers[i]);
  EXPECT_EQ(got->Headers.back().Key, "biz_rt");
  EXPECT_FALSE(got->Headers.back().Value.empty());
  EXPECT_EQ(got->Headers.back().Value.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(*got->Payload, R"({"code":200,"headers":null,"data":null})");
}

TEST(LarkLongConnection, CardFrameGetsItsResponseInBase64) {
  FakeLarkPlatform fake;
  log::SetCaptureForTesting(true);
  Json toast = {{"toast", {{"type", "info"}, {"content", "已发送"}}}};
  std::atomic<bool> nothing{false};
  RunningClient run(fake, quietDispatcher(), [&](const Context&, std::string_view payload) -> Result<Json> {
    if (payload.find("nothing") != std::string_view::npos) return Json(nullptr);
    if (payload.find("fail") != std::string_view::npos) return Error::New("card broke");
    return toast;
  });
  ASSERT_TRUE(fake.WaitForConnections(1, 5s));
  struct Case {
    uint64_t seq;
    std::string payload, reply;
  } cases[] = {
      {21, R"({"event":{"action":{"value":{"k":"v"}}}})",
       R"({"code":200,"headers":null,"data":")" + base64::Encode(JsonDump(toast)) + R"("})"},
      {22, R"({"nothing":1})", R"({"code":200,"headers":null,"data":"bnVsbA=="})"},
      {23, R"({"fail":1})", R"({"code":500,"headers":null,"data":null})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake.SendBinary(*EncodeFrame(dataFrame(c.seq, "card", c.payload))));
    auto replies = fake.WaitForClientMessages(1, 5s, [&](const ClientMessage& m) { return isReplyTo(m, c.seq); });
    ASSERT_EQ(replies.size(), 1u) << c.seq;
    EXPECT_EQ(*DecodeFrame(replies[0].Data)->Payload, c.reply) << c.seq;
  }
  std::string logged = log::TakeCapturedForTesting();
  log::SetCaptureForTesting(false);
  EXPECT_NE(logged.find("lark bridge ws card response payload={\"code\":200"), std::string::npos);
  EXPECT_NE(logged.find("lark bridge ws handle card failed: card broke"), std::string::npos);
}

TEST(LarkLongConnection, FramesWithoutAReplyAndFailingEvents) {
  FakeLarkPlatform fake;
  auto d = quietDispatcher();
  d->On("im.message.reaction.created_v1", [](const Context&, const Json&) -> Result<std::optional<Json>> {
    return Error::New("handler failed");
  });
  RunningClient run(fake, d);
  ASSERT_TRUE(fake.WaitForConnections(1, 5s));
  Frame control = dataFrame(31, "event", messageEvent());
  control.Method = 0;
  Frame other = dataFrame(32, "pong", "{}");
  Frame method2 = dataFrame(33, "event", messageEvent());
  method2.Method = 2;
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(control)));
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(other)));
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(method2)));
  ASSERT_TRUE(fake.SendBinary(std::string("\x08\xff", 2)));
  ASSERT_TRUE(fake.SendText(messageEvent()));  // text messages are not frames

  struct Case {
    uint64_t seq;
    std::string payload;
    int code;
  } cases[] = {
      {41, R"({"header":{"event_type":"im.message.reaction.created_v1"},"event":{}})", 500},
      {42, R"({"header":{"event_type":"no.such.event"},"event":{}})", 500},
      {43, R"({"part":"one of two)", 500},
      {44, R"({"uuid":"u","event":{"type":"message"}})", 500},
      {45, messageEvent(), 200},
  };
  for (const auto& c : cases) ASSERT_TRUE(fake.SendBinary(*EncodeFrame(dataFrame(c.seq, "event", c.payload))));
  auto replies = fake.WaitForClientMessages(5, 5s, [](const ClientMessage& m) {
    auto f = DecodeFrame(m.Data);
    return f.ok() && f->Method == 1;
  });
  ASSERT_EQ(replies.size(), 5u);
  std::this_thread::sleep_for(100ms);
  std::set<uint64_t> answered;
  for (const auto& m : fake.ClientMessages()) {
    auto f = DecodeFrame(m.Data);
    if (f.ok() && f->Method == 1) answered.insert(f->SeqID);
  }
  EXPECT_EQ(answered, (std::set<uint64_t>{41, 42, 43, 44, 45}));
  for (const auto& c : cases) {
    for (const auto& m : replies) {
      auto f = DecodeFrame(m.Data);
      if (f->SeqID != c.seq) continue;
      auto body = JsonParse(*f->Payload);
      ASSERT_TRUE(body.ok());
      EXPECT_EQ((*body)["code"].get<int>(), c.code) << c.seq;
    }
  }
}

TEST(LarkLongConnection, ABurstOfSlowFramesIsAllAnsweredOnBoundedWorkers) {
  FakeLarkPlatform fake;
  std::atomic<int> running{0}, most{0};
  auto d = std::make_shared<EventDispatcher>();
  d->On("im.message.receive_v1", [&](const Context&, const Json&) -> Result<std::optional<Json>> {
    int now = ++running;
    int prev = most.load();
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::sleep_for(5ms);
    --running;
    return std::optional<Json>(Json{{"ok", true}});
  });
  constexpr size_t kWorkers = 8;
  RunningClient run(fake, d, {}, 300ms, kWorkers);
  ASSERT_TRUE(fake.WaitForConnections(1, 5s));
  constexpr uint64_t kFrames = 1000;
  for (uint64_t i = 1; i <= kFrames; ++i) ASSERT_TRUE(fake.SendBinary(*EncodeFrame(dataFrame(i, "event", messageEvent()))));
  auto replies = fake.WaitForClientMessages(kFrames, 30s, [](const ClientMessage& m) {
    auto f = DecodeFrame(m.Data);
    return f.ok() && f->Method == 1;
  });
  ASSERT_EQ(replies.size(), kFrames);
  std::set<uint64_t> seqs;
  for (const auto& m : replies) seqs.insert(DecodeFrame(m.Data)->SeqID);
  EXPECT_EQ(seqs.size(), kFrames);
  EXPECT_LE(most.load(), static_cast<int>(kWorkers));
  EXPECT_GE(most.load(), 2);
}

TEST(LarkLongConnection, EndpointAndDialFailuresAreRetried) {
  struct Case {
    const char* name;
    std::vector<FakeReply> endpoint;
    int refuse;
    std::string logged;
  } cases[] = {
      {"status 503", {{503, std::string(3000, 'x'), {}, {}}}, 0,
       "lark bridge ws connect failed: lark ws endpoint returned 503 Service Unavailable: " + std::string(2048, 'x') + "\n"},
      {"code 1000040345", {{200, R"({"code":1000040345,"msg":"system busy"})", {}, {}}}, 0,
       "lark ws endpoint returned code 1000040345: system busy"},
      {"empty URL", {{200, R"({"code":0,"msg":"ok","data":{"URL":""}})", {}, {}}}, 0, "lark ws endpoint returned empty url"},
      {"upgrade refused", {}, 403, "lark ws dial failed: 403 Forbidden no entry"},
      // The address's query holds the connection's credentials: the log names the address without it.
      {"unparsable address",
       {{200, R"({"code":0,"msg":"ok","data":{"URL":"wss://[open-host/ws?device_id=7&access_key=k-1#frag"}})", {}, {}}},
       0, "lark bridge ws connect failed: parse \"wss://[open-host/ws\": "},
  };
  for (const auto& c : cases) {
    FakeLarkPlatform fake;
    fake.Script("POST /callback/ws/endpoint", c.endpoint);
    if (c.refuse) fake.RefuseUpgrades(c.refuse, "no entry");
    log::SetCaptureForTesting(true);
    RunningClient run(fake, quietDispatcher(), {}, 200ms);
    if (c.refuse) {
      ASSERT_TRUE(fake.WaitForRequests("POST /callback/ws/endpoint", 1, 5s));
      bool reconnecting = false;
      for (int i = 0; i < 2500 && !reconnecting; ++i) {
        reconnecting = run.client().Status() == "reconnecting";
        if (!reconnecting) std::this_thread::sleep_for(2ms);
      }
      EXPECT_TRUE(reconnecting) << c.name << ": " << run.client().Status();
      fake.RefuseUpgrades(0, "");
    }
    ASSERT_TRUE(fake.WaitForConnections(1, 5s)) << c.name;
    auto endpoints = fake.Requests("POST /callback/ws/endpoint");
    ASSERT_EQ(endpoints.size(), 2u) << c.name;
    EXPECT_GE(endpoints[1].At - endpoints[0].At, 200ms) << c.name;
    std::string logged = log::TakeCapturedForTesting();
    log::SetCaptureForTesting(false);
    EXPECT_NE(logged.find(c.logged), std::string::npos) << c.name << ": " << logged;
    EXPECT_EQ(logged.find("device_id"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace kivo::lark
