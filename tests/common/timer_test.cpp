#include "common/timer.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kivo {
namespace {

using namespace std::chrono_literals;

// Collects callback events and lets the test wait for a count of them.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

TEST(TimerTest, CallbacksRunInDeadlineOrder) {
  TimerService svc;
  Events ev;
  auto c = svc.After(60ms, [&] { ev.Add("c"); });
  auto a = svc.After(0ms, [&] { ev.Add("a"); });
  auto b = svc.After(30ms, [&] { ev.Add("b"); });
  EXPECT_EQ(ev.WaitFor(3), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(a.Active());
  EXPECT_FALSE(c.Active());
  (void)b;
}

TEST(TimerTest, SameDeadlineRunsInSchedulingOrder) {
  TimerService svc;
  Events ev;
  std::vector<Timer> timers;
  // Held back by a first callback so that all of them are due together.
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  timers.push_back(svc.After(0ms, [&] { std::lock_guard<std::mutex> lk(gate); }));
  for (int i = 0; i < 5; ++i) timers.push_back(svc.After(0ms, [&, i] { ev.Add(std::to_string(i)); }));
  hold.unlock();
  EXPECT_EQ(ev.WaitFor(5), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(TimerTest, StopReportsPendingAndPreventsTheRun) {
  TimerService svc;
  Events ev;
  auto stopped = svc.After(20ms, [&] { ev.Add("stopped"); });
  EXPECT_TRUE(stopped.Active());
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Active());
  EXPECT_FALSE(stopped.Stop());
  auto fence = svc.After(60ms, [&] { ev.Add("fence"); });
  EXPECT_EQ(ev.WaitFor(1), std::vector<std::string>{"fence"});
  EXPECT_FALSE(fence.Stop());  // already ran
}

TEST(TimerTest, ReplaceStopsThePendingRunAndHoldsTheNext) {
  TimerService svc;
  Events ev;
  Timer held = svc.After(20ms, [&] { ev.Add("first"); });
  held.Replace(svc.After(30ms, [&] { ev.Add("second"); }));
  EXPECT_TRUE(held.Active());
  // A blank handle stops the held run and leaves nothing pending.
  Timer cleared = svc.After(25ms, [&] { ev.Add("cleared"); });
  cleared.Replace();
  EXPECT_FALSE(cleared);
  auto fence = svc.After(80ms, [&] { ev.Add("fence"); });
  EXPECT_EQ(ev.WaitFor(2), (std::vector<std::string>{"second", "fence"}));
  EXPECT_FALSE(held.Active());
}

TEST(TimerTest, ResetReschedulesPendingFiredAndStoppedTimers) {
  TimerService svc;
  Events ev;
  int runs = 0;
  auto t = svc.After(10ms, [&] { ev.Add("t" + std::to_string(++runs)); });
  EXPECT_EQ(ev.WaitFor(1), std::vector<std::string>{"t1"});
  EXPECT_FALSE(t.Reset(10ms));  // after it fired: not pending, but scheduled again
  EXPECT_TRUE(t.Active());
  EXPECT_EQ(ev.WaitFor(2), (std::vector<std::string>{"t1", "t2"}));

  EXPECT_FALSE(t.Reset(10s));
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Reset(10ms));  // after a stop
  EXPECT_EQ(ev.WaitFor(3), (std::vector<std::string>{"t1", "t2", "t3"}));

  // Resetting a pending timer moves it; it runs once, at the new time.
  auto late = svc.After(10s, [&] { ev.Add("late"); });
  auto early = svc.After(40ms, [&] { ev.Add("early"); });
  EXPECT_TRUE(late.Reset(10ms));
  EXPECT_EQ(ev.WaitFor(5), (std::vector<std::string>{"t1", "t2", "t3", "late", "early"}));
  auto fence = svc.After(30ms, [&] { ev.Add("fence"); });
  EXPECT_EQ(ev.WaitFor(6).back(), "fence");
  EXPECT_EQ(ev.Snapshot().size(), 6u);
}

// A timer put off again and again before it is due (as on every chunk of a
// flood) runs once, not before its last time, and still in deadline order
// with the timers around it.
TEST(TimerTest, TimerPutOffManyTimesRunsOnceAtItsLastTime) {
  TimerService svc;
  Events ev;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ran;
  auto t = svc.After(20ms, [&] {
    ran = std::chrono::steady_clock::now();
    ev.Add("put off");
  });
  auto between = svc.After(60ms, [&] { ev.Add("between"); });
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(t.Reset(100ms));
  const auto lastReset = std::chrono::steady_clock::now();
  auto after = svc.After(200ms, [&] { ev.Add("after"); });
  EXPECT_EQ(ev.WaitFor(3), (std::vector<std::string>{"between", "put off", "after"}));
  EXPECT_GE(ran - lastReset, 100ms);
  EXPECT_GE(ran - start, 100ms);
  auto fence = svc.After(30ms, [&] { ev.Add("fence"); });
  EXPECT_EQ(ev.WaitFor(4).back(), "fence");
  EXPECT_EQ(ev.Snapshot().size(), 4u);
  (void)between;
  (void)after;
}

TEST(TimerTest, CallbackMayUseTheServiceAndItsOwnTimer) {
  TimerService svc;
  Events ev;
  Timer self;
  std::mutex mu;
  int count = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    self = svc.After(5ms, [&] {
      std::lock_guard<std::mutex> lk2(mu);
      ++count;
      ev.Add("tick" + std::to_string(count));
      if (count < 3) {
        self.Reset(5ms);  // rescheduling from inside must not deadlock
      } else {
        svc.After(5ms, [&] { ev.Add("done"); });
        self.Stop();
      }
    });
  }
  EXPECT_EQ(ev.WaitFor(4), (std::vector<std::string>{"tick1", "tick2", "tick3", "done"}));
}

TEST(TimerTest, SlowCallbackDoesNotBlockStopFromOtherThreads) {
  TimerService svc;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto blocker = svc.After(0ms, [&] {
    std::unique_lock<std::mutex> lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  auto other = svc.After(1h, [] {});
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  // The service's lock is not held while a callback runs.
  EXPECT_TRUE(other.Stop());
  EXPECT_FALSE(blocker.Active());
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(TimerTest, DestructionDropsPendingCallbacks) {
  Events ev;
  Timer t;
  {
    TimerService svc;
    t = svc.After(1h, [&] { ev.Add("never"); });
  }
  EXPECT_FALSE(t.Active());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Reset(1ms));
  EXPECT_TRUE(ev.Snapshot().empty());
  Timer empty;
  EXPECT_FALSE(empty);
  EXPECT_FALSE(empty.Stop());
}

TEST(TimerTest, SharedServiceAndGo) {
  Events ev;
  EXPECT_EQ(&TimerService::Shared(), &TimerService::Shared());
  auto t = TimerService::Shared().After(1ms, [&] { Go([&] { ev.Add("handed off"); }); });
  EXPECT_EQ(ev.WaitFor(1), std::vector<std::string>{"handed off"});
}

TEST(TimerTest, GoRunsAtOnceOnThreadsItKeepsForTheNext) {
  // Side by side: a hand-off never waits behind one still running.
  std::mutex mu;
  std::condition_variable cv;
  bool second = false, firstSawSecond = false, firstDone = false;
  Go([&] {
    std::unique_lock lk(mu);
    firstSawSecond = cv.wait_for(lk, 10s, [&] { return second; });
    firstDone = true;
    cv.notify_all();
  });
  Go([&] {
    std::lock_guard lk(mu);
    second = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return firstDone; }));
  }
  EXPECT_TRUE(firstSawSecond);

  // One after another: the threads of earlier hand-offs take the next ones
  // (kernel thread ids, which a new thread does not get again soon).
  std::set<pid_t> threads;
  constexpr int kHandOffs = 20;
  for (int i = 0; i < kHandOffs; ++i) {
    auto ran = std::make_shared<std::promise<pid_t>>();
    auto on = ran->get_future();
    Go([ran] { ran->set_value(static_cast<pid_t>(::syscall(SYS_gettid))); });
    ASSERT_EQ(on.wait_for(10s), std::future_status::ready);
    threads.insert(on.get());
    // Its thread is waiting for the next hand-off before the next is made.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (GoIdleThreadsForTesting() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(GoIdleThreadsForTesting(), 0u);
  }
  // The two above and one of the test before may be among them.
  EXPECT_LE(threads.size(), 4u) << "threads for " << kHandOffs << " hand-offs one after another";
}

}  // namespace
}  // namespace kivo
