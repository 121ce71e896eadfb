// The retry policy of card sending: the hand-over, the not-ready look again,
// and the resends of a card the notifier could not send.

#include "cards/card_retry_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::cards {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

// A refusal is handed over again after 120 ms and then 240 ms; a failure the
// notifier's own layers repeated already is not tried again.
TEST(CardRetryPolicy, AHandOverTriesARefusalAgainAfterEachPause) {
  struct Case {
    const char* name;
    int failures;        // tries that fail before one succeeds
    bool repeatedBelow;  // the failures carry the notifier's mark
    int wantCalls;
    std::vector<Duration> wantPauses;
    const char* wantError;  // empty: success
  };
  const Case cases[] = {
      {"the first try succeeds", 0, false, 1, {}, ""},
      {"a refusal, then success", 1, false, 2, {120ms}, ""},
      {"two refusals, then success", 2, false, 3, {120ms, 240ms}, ""},
      {"a lasting refusal: the third error", 5, false, 3, {120ms, 240ms}, "refused 3"},
      {"a failure repeated below is not tried again", 5, true, 1, {}, "refused 1"},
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
      if (calls > c.failures) return Error();
      Error failed = Error::New("refused " + std::to_string(calls));
      return c.repeatedBelow ? RepeatedBelow(failed) : failed;
    });
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(paused, c.wantPauses);
    EXPECT_EQ(err.message(), c.wantError);
  }
}

TEST(CardRetryPolicy, TheMarkOfAFailureRepeatedBelowKeepsItsTextAndCauses) {
  const Error gone = Error::New("gone");
  const Error failed = Error::WithCause("card write: gone", gone);
  const Error marked = RepeatedBelow(failed);
  EXPECT_EQ(marked.message(), "card write: gone");
  EXPECT_TRUE(marked.Is(ErrRepeatedBelow()));
  EXPECT_TRUE(marked.Is(gone));
  EXPECT_FALSE(failed.Is(ErrRepeatedBelow()));
  EXPECT_EQ(RepeatedBelow(marked).message(), marked.message());
  EXPECT_FALSE(RepeatedBelow(Error()));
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
