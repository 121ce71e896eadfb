// The retry policy of card sending: the hand-over, the not-ready look again,
// and the resends of a card the notifier refused.

#include "cards/card_retry_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::cards {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

// The notifier's layers repeat every failure a quick repeat can mend, so the
// hand-over itself is one call.
TEST(CardRetryPolicy, AHandOverIsOneCallWithoutPauses) {
  struct Case {
    const char* name;
    int failures;  // tries that fail before one succeeds
    int wantCalls;
    bool wantError;
  };
  const Case cases[] = {
      {"the first try succeeds", 0, 1, false},
      {"a failure is the notifier's answer", 1, 1, true},
      {"a lasting failure is not repeated", 5, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Duration> paused;
    CardTiming timing;
    timing.pause = [&](Duration d) { paused.push_back(d); };
    const CardRetryPolicy retry(timing);
    int calls = 0;
    Error err = retry.HandOver([&] {
      ++calls;
      return calls <= c.failures ? Error::New("refused " + std::to_string(calls)) : Error();
    });
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_TRUE(paused.empty());
    EXPECT_EQ(static_cast<bool>(err), c.wantError);
    if (c.wantError) {
      EXPECT_EQ(err.message(), "refused 1");
    }
  }
}

TEST(CardRetryPolicy, ANotReadyCardIsLookedAtLessOftenOnceItTookLong) {
  CardTiming timing;
  timing.notReadyRetry = 1s;
  timing.slowRetry = 30s;
  timing.slowRetryAfter = 5min;
  const CardRetryPolicy retry(timing);
  EXPECT_EQ(retry.NotReadyDelay(0s), 1s);
  EXPECT_EQ(retry.NotReadyDelay(5min - 1ms), 1s);
  EXPECT_EQ(retry.NotReadyDelay(5min), 30s);
  EXPECT_EQ(retry.NotReadyDelay(1h), 30s);
}

TEST(CardRetryPolicy, ARefusedReplyCardIsSentAgainAfterEachResendDelayThenGivenUp) {
  const CardRetryPolicy defaults{CardTiming{}};
  EXPECT_EQ(defaults.ResendDelay(0), std::optional<Duration>(5s));
  EXPECT_EQ(defaults.ResendDelay(1), std::optional<Duration>(30s));
  EXPECT_EQ(defaults.ResendDelay(2), std::optional<Duration>(2min));
  EXPECT_EQ(defaults.ResendDelay(3), std::nullopt);

  CardTiming none;
  none.resendDelays.clear();
  EXPECT_EQ(CardRetryPolicy(none).ResendDelay(0), std::nullopt);
}

}  // namespace
}  // namespace kivo::cards
