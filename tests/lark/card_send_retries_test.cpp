// How many requests one card send makes when the platform keeps failing, and
// that a send failing once still goes through: the card handed over as the
// session hands it (through the card retry policy) to a notifier on the fake
// platform, every request recorded on its way out.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cards/card_retry_policy.h"
#include "common/json.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/card_notifier.h"

namespace kivo::lark {
namespace {

using fakes::FakeLarkPlatform;
using fakes::FakeReply;
using session::WaitingNotification;
using Policy = cards::CardRetryPolicy;

const char* const kToken = "POST /open-apis/auth/v3/tenant_access_token/internal";
const char* const kSend = "POST /open-apis/im/v1/messages";
const char* const kPatch = "PATCH /open-apis/im/v1/messages/:message_id";

std::string codeBody(int64_t code) { return JsonDump(Json{{"code", code}, {"msg", "failed"}}); }

bool isTokenRequest(const HttpRequest& r) { return r.url.find("/tenant_access_token/") != std::string::npos; }

// The fake platform behind a sender that records every request the notifier
// makes; while cards are unreachable, a card request goes to a closed port
// instead, a real transport failure.
struct RecordedPlatform {
  FakeLarkPlatform fake;
  std::mutex mu;
  std::vector<HttpRequest> sent;
  std::atomic<int> unreachableCards{0};  // the next card requests that fail to connect; < 0: all

  std::shared_ptr<LarkAppNotifier> notifier() {
    LarkAppNotifierOptions o;
    o.BaseURL = fake.BaseURL();
    o.Schedule.Sleep = [](std::chrono::milliseconds) {};
    o.Schedule.Send = [this](const HttpRequest& r) -> Result<HttpResponse> {
      {
        std::lock_guard lk(mu);
        sent.push_back(r);
      }
      if (!isTokenRequest(r) && unreachableCards != 0) {
        if (unreachableCards > 0) --unreachableCards;
        HttpRequest lost = r;
        lost.url = "http://127.0.0.1:1" + r.url.substr(fake.BaseURL().size());
        return HttpDo(lost);
      }
      return HttpDo(r);
    };
    return NewLarkAppNotifier("cli_a", "secret-1", "ou_dev", true, o);
  }
  void clear() {
    std::lock_guard lk(mu);
    sent.clear();
  }
  int cardRequests() {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [](const auto& r) { return !isTokenRequest(r); }));
  }
  int tokenRequests() {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), isTokenRequest));
  }
  // The idempotency keys of the creates sent, in order.
  std::vector<std::string> createKeys() {
    std::lock_guard lk(mu);
    std::vector<std::string> keys;
    for (const auto& r : sent) {
      if (r.method != "POST" || isTokenRequest(r)) continue;
      auto b = JsonParse(r.body);
      if (b.ok() && b->contains("uuid")) keys.push_back((*b)["uuid"].get<std::string>());
    }
    return keys;
  }
};

WaitingNotification card(const std::string& content) {
  WaitingNotification n;
  n.SessionID = "s1";
  n.Name = "build";
  n.Content = content;
  n.ChatID = "oc_1";
  n.SnapshotSource = "screen";
  return n;
}

// What the session does with a card: one hand-over under the card retry policy.
Result<session::WaitingNotificationResult> handOver(LarkAppNotifier& notifier, const WaitingNotification& n) {
  Result<session::WaitingNotificationResult> got = Error::New("not handed over");
  (void)Policy(cards::CardTiming{}).HandOver([&] {
    got = notifier.NotifyWaiting(n);
    return got.ok() ? Error() : got.error();
  });
  return got;
}

// How the card route fails: for good (count < 0) or the next count times.
struct Failure {
  const char* name;
  std::function<void(RecordedPlatform&, const std::string& route, int count)> apply;
};

void answerWith(RecordedPlatform& p, const std::string& route, int count, FakeReply reply) {
  if (count > 0) {
    p.fake.Script(route, std::vector<FakeReply>(static_cast<size_t>(count), reply));
  } else {
    p.fake.SetHandler(route, [reply](const fakes::RecordedRequest&) { return reply; });
  }
}

const Failure k503{"503", [](auto& p, const auto& route, int n) { answerWith(p, route, n, FakeReply(503, "busy")); }};
const Failure k429{"429", [](auto& p, const auto& route, int n) { answerWith(p, route, n, FakeReply(429, "slow")); }};
const Failure kTransport{"transport failure", [](auto& p, const auto&, int n) { p.unreachableCards = n; }};
const Failure kRetryCode{"the patch retry code", [](auto& p, const auto& route, int n) {
                           answerWith(p, route, n, FakeReply(200, codeBody(kLarkPatchRetryCode)));
                         }};
const Failure kServerCode{"a server-error code", [](auto& p, const auto& route, int n) {
                            answerWith(p, route, n, FakeReply(200, codeBody(kLarkServerErrorCodeFloor + 1)));
                          }};
const Failure kInvalidToken{"an invalid token", [](auto& p, const auto& route, int n) {
                              answerWith(p, route, n, FakeReply(200, codeBody(kLarkInvalidTokenCode)));
                            }};
// An answer with an error no layer of the notifier repeats: the hand-over's.
constexpr int64_t kRefusedCode = 230020;
const Failure kRefusal{"a refusal", [](auto& p, const auto& route, int n) {
                         answerWith(p, route, n, FakeReply(400, codeBody(kRefusedCode)));
                       }};

enum class Write {
  kCreate,
  kPatch,              // of a card created before, its token kept
  kPatchAfterRestart,  // of a card a previous process created: no token yet
};

const char* nameOf(Write w) {
  switch (w) {
    case Write::kCreate: return "create";
    case Write::kPatch: return "patch";
    case Write::kPatchAfterRestart: return "patch after a restart";
  }
  return "";
}

TEST(CardSendRetries, ASendThatKeepsFailingMakesFewRequestsAndNoLayerMultipliesAnother) {
  struct Case {
    const Failure& failure;
    Write write;
    const char* failingRoute;
    int wantCardRequests;
    int wantTokenRequests;  // a create first fetches the token it then keeps
  };
  const Case cases[] = {
      {k503, Write::kCreate, kSend, 3, 1},
      {k429, Write::kCreate, kSend, 3, 1},
      {kTransport, Write::kCreate, kSend, 3, 1},
      {kInvalidToken, Write::kCreate, kSend, 2, 2},
      {kRefusal, Write::kCreate, kSend, 3, 1},  // one request a try, three tries
      {k503, Write::kCreate, kToken, 0, 3},
      {k503, Write::kPatch, kPatch, 3, 0},
      {k429, Write::kPatch, kPatch, 3, 0},
      {kTransport, Write::kPatch, kPatch, 3, 0},
      {kRetryCode, Write::kPatch, kPatch, 2, 0},
      {kServerCode, Write::kPatch, kPatch, 2, 0},
      {kInvalidToken, Write::kPatch, kPatch, 2, 1},
      {kRefusal, Write::kPatch, kPatch, 3, 0},
      {k503, Write::kPatchAfterRestart, kToken, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.write)) + ", " + c.failingRoute + " answers " + c.failure.name);
    RecordedPlatform p;
    auto notifier = p.notifier();
    WaitingNotification n = card("reply");
    if (c.write == Write::kPatch) {
      auto created = handOver(*notifier, n);
      ASSERT_TRUE(created.ok()) << created.error().message();
      n.MessageID = created->MessageID;
      n.Content = "reply, more";
      p.clear();
    } else if (c.write == Write::kPatchAfterRestart) {
      n.MessageID = "om_of_the_previous_process";
    }
    c.failure.apply(p, c.failingRoute, -1);
    auto got = handOver(*notifier, n);
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(p.cardRequests(), c.wantCardRequests);
    EXPECT_EQ(p.tokenRequests(), c.wantTokenRequests);
    EXPECT_LE(p.cardRequests(), Policy::kCardRequestLimit);
    EXPECT_LE(p.tokenRequests(), Policy::kTokenRequestLimit);
    if (c.write == Write::kCreate && c.wantCardRequests > 0) {
      // Every request of the failed create carried one key.
      auto keys = p.createKeys();
      ASSERT_EQ(keys.size(), static_cast<size_t>(c.wantCardRequests));
      EXPECT_EQ(std::count(keys.begin(), keys.end(), keys.front()), static_cast<long>(keys.size()));
    }
  }
}

TEST(CardSendRetries, ASendThatFailsOnceStillGoesThrough) {
  struct Case {
    const Failure& failure;
    bool patch;
  };
  const Case cases[] = {
      {k503, false},      {k429, false},      {kTransport, false},   {kInvalidToken, false},
      {kRefusal, false},  {k503, true},       {k429, true},          {kTransport, true},
      {kRetryCode, true}, {kServerCode, true}, {kInvalidToken, true}, {kRefusal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.patch ? "patch, " : "create, ") + c.failure.name);
    RecordedPlatform p;
    auto notifier = p.notifier();
    WaitingNotification n = card("reply");
    if (c.patch) {
      auto created = handOver(*notifier, n);
      ASSERT_TRUE(created.ok()) << created.error().message();
      n.MessageID = created->MessageID;
      n.Content = "reply, more";
      p.clear();
    }
    c.failure.apply(p, c.patch ? kPatch : kSend, 1);
    auto got = handOver(*notifier, n);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(p.cardRequests(), 2) << "the failed request and its one repeat";
    if (c.patch) {
      EXPECT_TRUE(got->Updated);
      EXPECT_EQ(got->MessageID, n.MessageID);
      EXPECT_NE(p.fake.Requests(kPatch).back().Body.find("reply, more"), std::string::npos);
    } else {
      EXPECT_FALSE(got->MessageID.empty());
      auto keys = p.createKeys();
      ASSERT_EQ(keys.size(), 2u);
      EXPECT_EQ(keys[0], keys[1]) << "the repeated create keeps its idempotency key";
      EXPECT_EQ(p.fake.CreatedMessages().size(), 1u);
    }
  }
}

// A card the platform refused once goes out after the first hand-over pause
// (120 ms), not after the resend delay of 5 s.
TEST(CardSendRetries, ACardRefusedOnceGoesOutAfterTheFirstHandOverPause) {
  for (bool patch : {false, true}) {
    SCOPED_TRACE(patch ? "patch" : "create");
    RecordedPlatform p;
    auto notifier = p.notifier();
    WaitingNotification n = card("reply");
    n.InputMessageID = "om_in";
    if (patch) {
      auto created = handOver(*notifier, n);
      ASSERT_TRUE(created.ok()) << created.error().message();
      n.MessageID = created->MessageID;
      n.Content = "reply, more";
    }
    const std::string route = patch ? kPatch : "POST /open-apis/im/v1/messages/:message_id/reply";
    p.fake.ClearRequests();
    kRefusal.apply(p, route, 1);
    const auto started = std::chrono::steady_clock::now();
    auto got = handOver(*notifier, n);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(got.ok()) << got.error().message();
    const auto tries = p.fake.Requests(route);
    ASSERT_EQ(tries.size(), 2u) << "the refused request and the one after the pause";
    EXPECT_GE(tries[1].At - tries[0].At, std::chrono::milliseconds(120)) << "the hand-over paused first";
    EXPECT_LT(took, std::chrono::seconds(4)) << "before the first resend, 5 s later";
    if (!patch) {
      EXPECT_EQ(p.fake.CreatedMessages().size(), 1u);
    }
  }
}

TEST(CardSendRetries, ACreateSentAgainAfterAFailedHandOverKeepsItsKey) {
  for (const Failure* failure : {&k503, &k429, &kTransport}) {
    SCOPED_TRACE(failure->name);
    RecordedPlatform p;
    auto notifier = p.notifier();
    const WaitingNotification n = card("reply");
    failure->apply(p, kSend, kRetryAttempts);  // every try of one hand-over
    ASSERT_FALSE(handOver(*notifier, n).ok());
    // The session's later resend of the same record.
    auto again = handOver(*notifier, n);
    ASSERT_TRUE(again.ok()) << again.error().message();
    auto keys = p.createKeys();
    ASSERT_EQ(keys.size(), static_cast<size_t>(kRetryAttempts + 1));
    EXPECT_EQ(std::count(keys.begin(), keys.end(), keys.front()), static_cast<long>(keys.size()));
    EXPECT_EQ(p.fake.CreatedMessages().size(), 1u);
  }
}

}  // namespace
}  // namespace kivo::lark
