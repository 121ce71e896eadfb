/*
 * Checks how HTTP calls and plain operations are retried: which answers are tried again, how long
 * the pauses are, and what the caller gets in the end. A scripted fake platform or a failing call
 * supplies the outcomes, and a recording sleeper takes the place of real waiting in all but one
 * test. HttpDoWithRetry turns a last 503 into an error, while HttpDoRetryingAnswer hands that
 * answer back as a response. A call that gets no answer is an error in both.
 */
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
  // The returned function keeps a pointer to this log, so the log must outlive the call that is
  // given the sleeper.
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
};

HttpRequest replyRequest(const FakeLarkPlatform& fake) {
  HttpRequest req;
  req.method = "POST";
  req.url = fake.BaseURL() + "/open-apis/im/v1/messages/om_1/reply";
  req.headers = {{"Authorization", "Bearer t-fake-1"}, {"Content-Type", "application/json; charset=utf-8"}};
  // The uuid is part of the body, so a retry that resends the body unchanged also repeats the
  // uuid.
  req.body = R"({"msg_type":"interactive","content":"{\"schema\":\"2.0\",\"body\":{\"elements\":[]}}",)"
             R"("uuid":"0123456789abcdef0123456789abcdef"})";
  return req;
}

TEST(RequestRetry, ScheduleByAnswer) {
  const std::string third(3000, 'c');
  struct Case {
    const char* name;
    // The fake's answers in order; 429, 500, 502 and 503 lead to another try, while 400 and 404
    // end the call as ordinary responses.
    std::vector<FakeReply> replies;
    size_t attempts;
    std::vector<std::chrono::milliseconds> pauses;
    int status;  // 0: an error is expected
    // For the 503 case this is the status line and the last body, cut from 3000 to 2048 bytes; the
    // earlier bodies "a" and "b" are gone.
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
    // A new platform for each case, so that the request count starts at zero.
    FakeLarkPlatform fake;
    // The tokens route issues the token the request names.
    fake.SetHandler("POST /open-apis/im/v1/messages/:message_id/reply", [](const fakes::RecordedRequest&) {
      return FakeReply{200, "{}"};
    });
    // The script goes before the handler's 200: otherwise the 503 case would succeed on its first
    // try.
    fake.Script("POST /open-apis/im/v1/messages/:message_id/reply", c.replies);
    PauseLog log;
    // With nullptr in the place of the sending function, the request really goes out and the fake
    // records it.
    auto resp = HttpDoWithRetry(replyRequest(fake), {nullptr, log.sleeper()});
    auto sent = fake.Requests("POST /open-apis/im/v1/messages/:message_id/reply");
    EXPECT_EQ(sent.size(), c.attempts) << c.name;
    EXPECT_EQ(log.pauses, c.pauses) << c.name;
    // sent[0] is read only inside the loop, so an empty list does no harm here.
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
  // Nothing is expected to listen on this loopback port, so HttpDo fails without any HTTP answer;
  // the wrapper only counts the tries.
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
  // One 503 costs one pause, the first of the schedule, so at least 120 ms must have passed on the
  // steady clock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
}

TEST(RequestRetry, VoidOperations) {
  struct Case {
    // The first this many calls fail. The number of calls is the smallest of failures + 1, the
    // attempts asked for, and 3: with 5 failures and 9 attempts it is 3 calls and 2 pauses.
    int failures;
    int attempts;
    int calls;
    size_t pauses;
    bool ok;
    std::string error;
  } cases[] = {
      {0, kRetryAttempts, 1, 0, true, ""},      {2, kRetryAttempts, 3, 2, true, ""},
      {3, kRetryAttempts, 3, 2, false, "fail 3"}, {5, kRetryAttempts, 3, 2, false, "fail 3"},
      {1, 2, 2, 1, true, ""},                     {5, 2, 2, 1, false, "fail 2"},
      {5, 1, 1, 0, false, "fail 1"},              {5, 9, 3, 2, false, "fail 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " failures, " + std::to_string(c.attempts) + " attempts");
    int calls = 0;
    PauseLog log;
    Error err = RetryWithPauses(
        [&] { return ++calls <= c.failures ? Error::New("fail " + std::to_string(calls)) : Error(); }, log.sleeper(),
        c.attempts);
    EXPECT_EQ(err.ok(), c.ok);
    EXPECT_EQ(log.pauses.size(), c.pauses);
    EXPECT_EQ(calls, c.calls);
    if (!c.ok) {
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

// For a caller that reads the answer's body itself: the same tries, the last
// answer as it came.
TEST(RequestRetry, TheLastAnswerAsItCame) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    size_t attempts;
    int status;
    std::string body;
  } cases[] = {
      {"503 three times", {{503, R"({"code":1})"}, {503, R"({"code":2})"}, {503, R"({"code":3})"}}, 3, 503,
       R"({"code":3})"},
      {"429 then 200", {{429, ""}, {200, R"({"code":0})"}}, 2, 200, R"({"code":0})"},
      {"400 at once", {{400, R"({"code":9499})"}}, 1, 400, R"({"code":9499})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLarkPlatform fake;
    fake.Script("POST /open-apis/im/v1/messages/:message_id/reply", c.replies);
    PauseLog log;
    auto resp = HttpDoRetryingAnswer(replyRequest(fake), {nullptr, log.sleeper()});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(fake.Requests("POST /open-apis/im/v1/messages/:message_id/reply").size(), c.attempts);
    // Pauses lie between tries, with none after the last: three tries give two pauses, and a
    // single try gives none.
    EXPECT_EQ(log.pauses.size(), c.attempts - 1);
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
  }

  // Without any answer there is no last one to hand back, so the result is an error after all the
  // tries.
  int calls = 0;
  PauseLog pauses;
  auto lost = HttpDoRetryingAnswer(HttpRequest{"GET", "http://127.0.0.1:1/x", {}, "", 1000ms},
                                   {[&](const HttpRequest& r) {
                                      ++calls;
                                      return HttpDo(r);
                                    },
                                    pauses.sleeper()});
  EXPECT_FALSE(lost.ok()) << "a transport failure is an error";
  EXPECT_EQ(calls, kRetryAttempts);
}

}  // namespace
}  // namespace kivo::lark
