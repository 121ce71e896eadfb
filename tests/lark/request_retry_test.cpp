#include "common/http_retry.h"

#include <gtest/gtest.h>

#include "fakes/lark/fake_lark_platform.h"

namespace kivo::lark {
namespace {

using namespace std::chrono_literals;
using fakes::FakeLarkPlatform;
using fakes::FakeReply;

struct PauseLog {
  std::vector<std::chrono::milliseconds> pauses;
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
};

HttpRequest replyRequest(const FakeLarkPlatform& fake) {
  HttpRequest req;
  req.method = "POST";
  req.url = fake.BaseURL() + "/open-apis/im/v1/messages/om_1/reply";
  req.headers = {{"Authorization", "Bearer t-fake-1"}, {"Content-Type", "application/json; charset=utf-8"}};
  req.body = R"({"msg_type":"interactive","content":"{}","uuid":"0123456789abcdef0123456789abcdef"})";
  return req;
}

TEST(RequestRetry, ScheduleByAnswer) {
  const std::string third(3000, 'c');
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    size_t attempts;
    std::vector<std::chrono::milliseconds> pauses;
    int status;  // 0: an error is expected
    std::string error;
  } cases[] = {
      {"503 three times", {{503, "a"}, {503, "b"}, {503, third}}, 3, {120ms, 240ms}, 0,
       "503 Service Unavailable: " + third.substr(0, 2048)},
      {"429 then 200", {{429, "slow down"}, {200, R"({"code":0})"}}, 2, {120ms}, 200, ""},
      {"400 at once", {{400, R"({"code":9499})"}}, 1, {}, 400, ""},
      {"500, 502, then 200", {{500, ""}, {502, ""}, {200, "{}"}}, 3, {120ms, 240ms}, 200, ""},
      {"404 is the caller's", {{404, "nope"}}, 1, {}, 404, ""},
  };
  for (const auto& c : cases) {
    FakeLarkPlatform fake;
    // The tokens route issues the token the request names.
    fake.SetHandler("POST /open-apis/im/v1/messages/:message_id/reply", [](const fakes::RecordedRequest&) {
      return FakeReply{200, "{}"};
    });
    fake.Script("POST /open-apis/im/v1/messages/:message_id/reply", c.replies);
    PauseLog log;
    auto resp = HttpDoWithRetry(replyRequest(fake), {nullptr, log.sleeper()});
    auto sent = fake.Requests("POST /open-apis/im/v1/messages/:message_id/reply");
    EXPECT_EQ(sent.size(), c.attempts) << c.name;
    EXPECT_EQ(log.pauses, c.pauses) << c.name;
    for (const auto& r : sent) EXPECT_EQ(r.Body, sent[0].Body) << c.name;  // one uuid on every attempt
    if (c.status == 0) {
      ASSERT_FALSE(resp.ok()) << c.name;
      EXPECT_EQ(resp.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().message();
      EXPECT_EQ(resp->status, c.status) << c.name;
    }
  }
}

TEST(RequestRetry, TransportFailuresAreRetriedAndTheLastErrorReturned) {
  int calls = 0;
  PauseLog log;
  auto resp = HttpDoWithRetry(HttpRequest{"GET", "http://127.0.0.1:1/x", {}, "", 1000ms},
                                     {[&](const HttpRequest& r) {
                                        ++calls;
                                        return HttpDo(r);
                                      },
                                      log.sleeper()});
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(log.pauses, (std::vector<std::chrono::milliseconds>{120ms, 240ms}));
}

TEST(RequestRetry, RealPausesAreTakenWithoutASleeper) {
  FakeLarkPlatform fake;
  fake.Script("GET /slow", {{503, ""}, {200, "ok"}});
  auto start = std::chrono::steady_clock::now();
  auto resp = HttpDoWithRetry(HttpRequest{"GET", fake.BaseURL() + "/slow", {}, "", 2000ms});
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->body, "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
}

TEST(RequestRetry, VoidOperations) {
  struct Case {
    int failures;
    size_t pauses;
    bool ok;
  } cases[] = {{0, 0, true}, {2, 2, true}, {3, 2, false}, {5, 2, false}};
  for (const auto& c : cases) {
    int calls = 0;
    PauseLog log;
    Error err = RetryWithPauses(
        [&] { return ++calls <= c.failures ? Error::New("fail " + std::to_string(calls)) : Error(); }, log.sleeper());
    EXPECT_EQ(err.ok(), c.ok) << c.failures;
    EXPECT_EQ(log.pauses.size(), c.pauses) << c.failures;
    EXPECT_EQ(calls, std::min(c.failures + 1, 3)) << c.failures;
    if (!c.ok) {
      EXPECT_EQ(err.message(), "fail 3");
    }
  }
}

}  // namespace
}  // namespace kivo::lark
