#include "cards/card_write_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::cards {

namespace {

// Whom a Run waits for: set once, when its write ran or was dropped.
struct Ticket {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;

  void Finish(bool r) {
    {
      std::lock_guard lk(mu);
      done = true;
      ran = r;
    }
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return done; });
    return ran;
  }
};

struct Write {
  std::function<void()> fn;
  std::shared_ptr<Ticket> ticket;  // absent for a Post
};

// Destroys the writes (their closures may own sessions) with no lock held,
// then tells their waiters.
void dropWrites(std::deque<Write> writes) {
  for (Write& w : writes) {
    w.fn = nullptr;
    if (w.ticket) w.ticket->Finish(false);
  }
}

}  // namespace

struct CardWriteQueue::Lane {
  explicit Lane(std::shared_ptr<CardWritePool::Impl> p) : pool(std::move(p)) {}
  const std::shared_ptr<CardWritePool::Impl> pool;
  std::mutex mu;
  std::deque<Write> writes;  // guarded by mu
  bool scheduled = false;    // guarded by mu: in the pool's ready list or being run
  bool closed = false;       // guarded by mu: the queue is gone
};

namespace {
// The lane whose write this thread is running.
thread_local const CardWriteQueue::Lane* tRunning = nullptr;
}  // namespace

struct CardWritePool::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<CardWriteQueue::Lane>> ready;  // guarded by mu
  bool stopping = false;                                     // guarded by mu
  std::vector<std::thread> threads;                          // set before any lane exists

  // Puts a lane that has writes and is marked scheduled in line; after the
  // pool stopped its writes are dropped instead.
  void Schedule(std::shared_ptr<CardWriteQueue::Lane> lane) {
    {
      std::lock_guard lk(mu);
      if (!stopping) {
        ready.push_back(std::move(lane));
        cv.notify_one();
        return;
      }
    }
    Unschedule(*lane);
  }

  static void Unschedule(CardWriteQueue::Lane& lane) {
    std::deque<Write> dropped;
    {
      std::lock_guard lk(lane.mu);
      lane.scheduled = false;
      dropped.swap(lane.writes);
    }
    dropWrites(std::move(dropped));
  }

  void Work() {
    for (;;) {
      std::shared_ptr<CardWriteQueue::Lane> lane;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [this] { return stopping || !ready.empty(); });
        if (stopping) return;
        lane = std::move(ready.front());
        ready.pop_front();
      }
      Write w;
      {
        std::lock_guard lk(lane->mu);
        if (lane->writes.empty()) {
          lane->scheduled = false;
          continue;
        }
        w = std::move(lane->writes.front());
        lane->writes.pop_front();
      }
      tRunning = lane.get();
      w.fn();
      tRunning = nullptr;
      w.fn = nullptr;  // what the write held goes before its waiter wakes
      if (w.ticket) w.ticket->Finish(true);
      bool more = false;
      {
        std::lock_guard lk(lane->mu);
        more = !lane->writes.empty();
        if (!more) lane->scheduled = false;
      }
      // One write a turn: the lane goes behind the others that wait.
      if (more) Schedule(std::move(lane));
    }
  }

  void Stop() {
    std::deque<std::shared_ptr<CardWriteQueue::Lane>> left;
    {
      std::lock_guard lk(mu);
      stopping = true;
      left.swap(ready);
    }
    cv.notify_all();
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
    for (auto& lane : left) Unschedule(*lane);
  }
};

CardWritePool::CardWritePool(size_t threads) : impl_(std::make_shared<Impl>()) {
  if (threads == 0) threads = 1;
  impl_->threads.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->Work(); });
  }
}

CardWritePool::~CardWritePool() { impl_->Stop(); }

size_t CardWritePool::Threads() const { return impl_->threads.size(); }

CardWritePool& CardWritePool::Shared() {
  static CardWritePool* pool = new CardWritePool(kSharedThreads);
  return *pool;
}

CardWriteQueue::CardWriteQueue(CardWritePool& pool) : lane_(std::make_shared<Lane>(pool.impl_)) {}

CardWriteQueue::~CardWriteQueue() {
  std::deque<Write> dropped;
  {
    std::lock_guard lk(lane_->mu);
    lane_->closed = true;
    dropped.swap(lane_->writes);
  }
  dropWrites(std::move(dropped));
}

void CardWriteQueue::Post(std::function<void()> write) {
  Write w{std::move(write), nullptr};
  bool schedule = false;
  {
    std::lock_guard lk(lane_->mu);
    if (!lane_->closed) {
      lane_->writes.push_back(std::move(w));
      schedule = !lane_->scheduled;
      lane_->scheduled = true;
    }
  }
  if (schedule) lane_->pool->Schedule(lane_);
}

bool CardWriteQueue::Run(std::function<void()> write) {
  // Part of the write this thread runs: waiting for the queue would wait for itself.
  if (InWrite()) {
    write();
    return true;
  }
  auto ticket = std::make_shared<Ticket>();
  bool schedule = false;
  {
    std::lock_guard lk(lane_->mu);
    if (lane_->closed) return false;
    lane_->writes.push_back(Write{std::move(write), ticket});
    schedule = !lane_->scheduled;
    lane_->scheduled = true;
  }
  if (schedule) lane_->pool->Schedule(lane_);
  return ticket->Wait();
}

bool CardWriteQueue::InWrite() const { return tRunning == lane_.get(); }

}  // namespace kivo::cards
