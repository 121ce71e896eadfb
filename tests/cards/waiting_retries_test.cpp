// The waiting card's retries on their own: the not-ready schedule, the
// not-ready line's once-per-reason rule, and the timers they keep.

#include "cards/waiting_retries.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kivo::cards {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitingRetries, ANotReadyCardIsTriedSlowerOnceItsVersionTookLong) {
  CardTiming timing;
  timing.notReadyRetry = 1s;
  timing.slowRetry = 30s;
  timing.slowRetryAfter = 5min;
  const Clock::time_point t0 = Clock::now();

  struct Step {
    const char* name;
    int64_t version;
    Clock::duration at;
    std::chrono::nanoseconds want;
  };
  const Step steps[] = {
      {"the first try of a version", 3, 0s, 1s},
      {"still short of the limit", 3, 5min - 1s, 1s},
      {"at the limit", 3, 5min, 30s},
      {"long after", 3, 20min, 30s},
      {"a new version starts over", 4, 20min, 1s},
      {"and counts from its own start", 4, 25min, 30s},
  };
  WaitingRetries c;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(c.NotReadyDelay(s.version, t0 + s.at, timing), s.want);
  }
}

TEST(WaitingRetries, TheNotReadyLineIsDueOncePerVersionAndReason) {
  WaitingRetries c;
  struct Step {
    int64_t version;
    CandidateReason reason;
    bool due;
  };
  const Step steps[] = {
      {1, CandidateReason::kStaleVisibleSnapshot, true},
      {1, CandidateReason::kStaleVisibleSnapshot, false},
      {1, CandidateReason::kNeedsMoreSnapshot, true},
      {1, CandidateReason::kStaleVisibleSnapshot, true},
      {2, CandidateReason::kStaleVisibleSnapshot, true},
      {2, CandidateReason::kStaleVisibleSnapshot, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.NoteNotReady(steps[i].version, steps[i].reason), steps[i].due);
  }
}

// A timer armed anew replaces the pending one, and a stop cancels it: a
// card is never looked at or sent twice for one schedule.
TEST(WaitingRetries, ATimerArmedAgainReplacesThePendingOneAndAStopCancelsIt) {
  TimerService timers;
  std::atomic<int> ran{0};
  WaitingRetries r;
  struct Kind {
    const char* name;
    void (WaitingRetries::*arm)(Timer);
    void (WaitingRetries::*stop)();
  } kinds[] = {{"retry", &WaitingRetries::ArmRetry, &WaitingRetries::StopRetry},
               {"resend", &WaitingRetries::ArmResend, &WaitingRetries::StopResend}};
  for (const auto& k : kinds) {
    const Timer first = timers.After(1h, [&] { ++ran; });
    (r.*k.arm)(first);
    const Timer second = timers.After(1h, [&] { ++ran; });
    (r.*k.arm)(second);
    EXPECT_FALSE(first.Active()) << k.name << ": the replaced timer was stopped";
    EXPECT_TRUE(second.Active()) << k.name;
    (r.*k.stop)();
    EXPECT_FALSE(second.Active()) << k.name;
  }
  // One kind's timer is left alone by the other's.
  const Timer retry = timers.After(1h, [&] { ++ran; });
  r.ArmRetry(retry);
  r.ArmResend(timers.After(1h, [&] { ++ran; }));
  r.StopResend();
  EXPECT_TRUE(retry.Active());
  r.StopRetry();
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace kivo::cards
