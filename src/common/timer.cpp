#include "common/timer.h"

#include "common/log.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

namespace kivo {

using SteadyClock = std::chrono::steady_clock;

// The scheduling state of one timer; guarded by its service's mutex.
struct Timer::Entry {
  std::weak_ptr<TimerService::Impl> service;
  std::function<void()> fn;
  uint64_t generation = 0;  // bumped when the queued item no longer stands; stale items are skipped
  bool pending = false;
  SteadyClock::time_point when;        // when a pending callback is due
  bool queued = false;                 // an item of this generation is in the queue
  SteadyClock::time_point queuedWhen;  // and comes due then (never after when)
};

struct TimerService::Impl {
  struct Item {
    SteadyClock::time_point when;
    uint64_t seq;  // keeps callbacks due at the same instant in scheduling order
    uint64_t generation;
    std::shared_ptr<Timer::Entry> entry;
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const {
      if (a.when != b.when) return a.when > b.when;
      return a.seq > b.seq;
    }
  };

  std::mutex mu;
  std::condition_variable cv;
  std::priority_queue<Item, std::vector<Item>, Later> queue;
  uint64_t next_seq = 0;
  bool stopping = false;
  std::thread thread;

  // Expects mu held.
  // A timer put off again and again (an output-silence timer is, on every
  // chunk of a flood) keeps its queued item: the item moves on to the new
  // time once it comes due, instead of a new item and a wake-up per delay.
  void ScheduleLocked(const std::shared_ptr<Timer::Entry>& e, SteadyClock::duration d) {
    const SteadyClock::time_point when = SteadyClock::now() + d;
    e->pending = true;
    e->when = when;
    if (e->queued && e->queuedWhen <= when) return;
    ++e->generation;
    PushLocked(e, when);
  }

  void PushLocked(const std::shared_ptr<Timer::Entry>& e, SteadyClock::time_point when) {
    e->queued = true;
    e->queuedWhen = when;
    bool earliest = queue.empty() || when < queue.top().when;
    queue.push(Item{when, next_seq++, e->generation, e});
    if (earliest) cv.notify_one();
  }

  void Run() {
    std::unique_lock<std::mutex> lk(mu);
    while (!stopping) {
      if (queue.empty()) {
        cv.wait(lk);
        continue;
      }
      auto when = queue.top().when;
      if (SteadyClock::now() < when) {
        cv.wait_until(lk, when);
        continue;
      }
      Item item = queue.top();
      queue.pop();
      std::shared_ptr<Timer::Entry> e = std::move(item.entry);
      if (e->generation != item.generation) continue;
      e->queued = false;
      if (!e->pending) continue;
      if (e->when > item.when) {
        PushLocked(e, e->when);
        continue;
      }
      e->pending = false;
      lk.unlock();
      // Outside the lock, so the callback may schedule, stop or reset timers. Only
      // this thread runs callbacks, and fn never changes after After(), so no copy.
      if (e->fn) e->fn();
      e.reset();  // a last reference releases its captures without the lock held
      lk.lock();
    }
    // Dropped callbacks release what they captured without the lock held.
    auto rest = std::move(queue);
    lk.unlock();
  }
};

void Timer::Replace(Timer next) {
  Stop();
  entry_ = std::move(next.entry_);
}

bool Timer::Stop() {
  if (!entry_) return false;
  auto svc = entry_->service.lock();
  if (!svc) return false;
  std::lock_guard<std::mutex> lk(svc->mu);
  bool was = entry_->pending;
  entry_->pending = false;
  entry_->queued = false;
  ++entry_->generation;
  return was;
}

bool Timer::Reset(std::chrono::steady_clock::duration d) {
  if (!entry_) return false;
  auto svc = entry_->service.lock();
  if (!svc) return false;
  std::lock_guard<std::mutex> lk(svc->mu);
  if (svc->stopping) return false;
  bool was = entry_->pending;
  svc->ScheduleLocked(entry_, d);
  return was;
}

bool Timer::Active() const {
  if (!entry_) return false;
  auto svc = entry_->service.lock();
  if (!svc) return false;
  std::lock_guard<std::mutex> lk(svc->mu);
  return entry_->pending;
}

TimerService::TimerService() : impl_(std::make_shared<Impl>()) {
  // The thread shares ownership so that a service destroyed from its own callback
  // (detached below) still has its state until the loop returns.
  auto impl = impl_;
  impl_->thread = std::thread([impl] { impl->Run(); });
}

TimerService::~TimerService() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();  // destroyed from its own callback: cannot join itself
    } else {
      impl_->thread.join();
    }
  }
}

Timer TimerService::After(std::chrono::steady_clock::duration d, std::function<void()> fn) {
  Timer t;
  t.entry_ = std::make_shared<Timer::Entry>();
  t.entry_->service = impl_;
  t.entry_->fn = std::move(fn);
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (!impl_->stopping) impl_->ScheduleLocked(t.entry_, d);
  return t;
}

TimerService& TimerService::Shared() {
  // Never destroyed: detached threads may still arm timers during exit.
  static TimerService* service = new TimerService();
  return *service;
}

namespace {

// The threads of Go. Each hand-off runs at once on a thread of its own, never
// behind another; a thread whose work is done waits a moment for the next
// hand-off before it ends, so a burst of them (a card for every chat message)
// starts a few threads rather than one each.
class GoThreads {
 public:
  static constexpr auto kLinger = std::chrono::seconds(1);
  static constexpr size_t kMaxIdle = 16;

  static GoThreads& Shared() {
    // Never destroyed: its threads may be waiting while the process exits.
    static GoThreads* threads = new GoThreads();
    return *threads;
  }

  size_t Idle() {
    std::lock_guard lk(mu_);
    return idle_;
  }

  void Run(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      // Every handed job has an idle thread of its own waiting for it.
      if (handed_.size() < idle_) {
        handed_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([this, shared] { work(std::move(*shared)); }).detach();
    } catch (const std::system_error& e) {
      // No thread to be had: doing the work late here beats dropping it.
      log::Printf("start thread: {}; running inline", e.what());
      if (*shared) (*shared)();
    }
  }

 private:
  void work(std::function<void()> fn) {
    for (;;) {
      if (fn) fn();
      // What the job held goes now, not when the next one comes.
      fn = nullptr;
      std::unique_lock lk(mu_);
      if (idle_ >= kMaxIdle) return;
      ++idle_;
      const bool got = cv_.wait_for(lk, kLinger, [this] { return !handed_.empty(); });
      --idle_;
      if (!got) return;
      fn = std::move(handed_.front());
      handed_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> handed_;
  size_t idle_ = 0;  // threads waiting for a hand-off
};

}  // namespace

void Go(std::function<void()> fn) { GoThreads::Shared().Run(std::move(fn)); }

size_t GoIdleThreadsForTesting() { return GoThreads::Shared().Idle(); }

}  // namespace kivo
