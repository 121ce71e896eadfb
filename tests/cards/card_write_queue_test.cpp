// The sessions' card-write queues and the pool that drains them: order within
// a queue, queues drained side by side, a fixed set of threads whatever the
// number of writes, and shutting down with writes still queued.

#include "cards/card_write_queue.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo::cards {
namespace {

using namespace std::chrono_literals;

size_t threadsOfProcess() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A gate that writes wait at until it opens (or a limit passes, so a fault
// fails the test instead of hanging it).
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts the writes in progress, per queue and in all.
struct Overlap {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void Enter() {
    const int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
  void Leave() { --now; }
};

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CardWriteQueue, WritesOfAQueueRunInTheOrderIssuedAndNeverTwoAtOnce) {
  CardWritePool pool(4);
  constexpr int kQueues = 6;
  constexpr int kWrites = 300;
  std::vector<std::unique_ptr<CardWriteQueue>> queues;
  std::vector<Overlap> overlap(kQueues);
  std::vector<std::vector<int>> seen(kQueues);  // each written only by its queue's writes
  for (int q = 0; q < kQueues; ++q) queues.push_back(std::make_unique<CardWriteQueue>(pool));
  // Posts and Runs mixed, from a thread per queue, every queue at once.
  std::vector<std::thread> issuers;
  for (int q = 0; q < kQueues; ++q) {
    issuers.emplace_back([&, q] {
      for (int i = 0; i < kWrites; ++i) {
        auto write = [&, q, i] {
          overlap[q].Enter();
          seen[q].push_back(i);
          if (i % 7 == 0) std::this_thread::sleep_for(50us);
          overlap[q].Leave();
        };
        if (i % 10 == 9) {
          EXPECT_TRUE(queues[q]->Run(write));
          // A Run returns after every write issued before it.
          EXPECT_EQ(seen[q].size(), static_cast<size_t>(i + 1));
        } else {
          queues[q]->Post(write);
        }
      }
      EXPECT_TRUE(queues[q]->Run([] {}));
    });
  }
  for (auto& t : issuers) t.join();
  for (int q = 0; q < kQueues; ++q) {
    SCOPED_TRACE(q);
    ASSERT_EQ(seen[q].size(), static_cast<size_t>(kWrites));
    EXPECT_TRUE(std::is_sorted(seen[q].begin(), seen[q].end()));
    EXPECT_EQ(overlap[q].most.load(), 1);
  }
}

TEST(CardWriteQueue, QueuesAreDrainedSideBySide) {
  CardWritePool pool(3);
  CardWriteQueue slow(pool), a(pool), b(pool);
  Gate held;
  // A queue whose write waits holds up only its own later writes.
  std::atomic<bool> slowSecond{false};
  slow.Post([&] { held.Wait(); });
  slow.Post([&] { slowSecond = true; });
  std::atomic<int> others{0};
  for (int i = 0; i < 50; ++i) {
    a.Post([&] { ++others; });
    b.Post([&] { ++others; });
  }
  EXPECT_TRUE(eventually([&] { return others.load() == 100; }));
  EXPECT_FALSE(slowSecond.load());
  held.Open();
  EXPECT_TRUE(eventually([&] { return slowSecond.load(); }));

  // As many queues as threads run a write each at the same time.
  Overlap all;
  Gate release;
  CardWriteQueue c(pool);
  for (CardWriteQueue* q : {&a, &b, &c}) {
    q->Post([&] {
      all.Enter();
      release.Wait();
      all.Leave();
    });
  }
  EXPECT_TRUE(eventually([&] { return all.now.load() == 3; }));
  release.Open();
  EXPECT_TRUE(eventually([&] { return all.now.load() == 0; }));
}

TEST(CardWriteQueue, AThousandWritesRunOnThePoolsThreadsAlone) {
  CardWritePool pool(4);
  std::vector<std::unique_ptr<CardWriteQueue>> queues;
  for (int q = 0; q < 100; ++q) queues.push_back(std::make_unique<CardWriteQueue>(pool));
  const size_t before = threadsOfProcess();
  std::mutex mu;
  std::vector<std::thread::id> ran;
  std::atomic<size_t> most{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 1000; ++i) {
    queues[i % queues.size()]->Post([&] {
      if (done % 50 == 0) most = std::max(most.load(), threadsOfProcess());
      std::this_thread::sleep_for(20us);
      {
        std::lock_guard lk(mu);
        ran.push_back(std::this_thread::get_id());
      }
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done.load() == 1000; }));
  EXPECT_LE(most.load(), before);
  std::sort(ran.begin(), ran.end());
  ran.erase(std::unique(ran.begin(), ran.end()), ran.end());
  EXPECT_LE(ran.size(), pool.Threads());
  EXPECT_EQ(std::count(ran.begin(), ran.end(), std::this_thread::get_id()), 0);
}

TEST(CardWriteQueue, AWriteThatRunsAnotherOfItsQueueRunsItInPlace) {
  CardWritePool pool(1);
  CardWriteQueue q(pool);
  std::vector<int> order;
  EXPECT_TRUE(q.Run([&] {
    EXPECT_TRUE(q.InWrite());
    order.push_back(1);
    EXPECT_TRUE(q.Run([&] { order.push_back(2); }));
    q.Post([&] { order.push_back(4); });
    order.push_back(3);
  }));
  EXPECT_FALSE(q.InWrite());
  EXPECT_TRUE(q.Run([] {}));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(CardWriteQueue, ShuttingDownDropsTheQueuedWritesAndFinishesTheRunningOne) {
  struct Case {
    const char* name;
    bool dropPool;  // else the queue goes
  };
  for (const Case& c : {Case{"the pool is destroyed", true}, Case{"the queue is destroyed", false}}) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_unique<CardWritePool>(1);
    auto queue = std::make_unique<CardWriteQueue>(*pool);
    Gate started, held;
    std::atomic<bool> firstDone{false};
    std::atomic<int> laterRan{0};
    queue->Post([&] {
      started.Open();
      held.Wait();
      firstDone = true;
    });
    ASSERT_TRUE(started.Wait());
    // What each queued write owns: destroyed with it, never called.
    auto owned = std::make_shared<int>(0);
    for (int i = 0; i < 10; ++i) queue->Post([&, owned] { ++laterRan; });
    auto waiter = std::async(std::launch::async, [&] { return queue->Run([&] { ++laterRan; }); });
    ASSERT_TRUE(eventually([&] { return owned.use_count() == 11; }));
    std::this_thread::sleep_for(10ms);  // the Run's write queued behind them

    std::future<void> gone;
    if (c.dropPool) {
      gone = std::async(std::launch::async, [&] { pool.reset(); });
      // The destructor stops the pool before it joins: the running write
      // ends after that, so what is queued behind it is dropped.
      std::this_thread::sleep_for(200ms);
    } else {
      queue.reset();
    }
    // The Run's waiter is told its write was dropped, the running write goes on.
    if (!c.dropPool) {
      EXPECT_FALSE(waiter.get());
      EXPECT_EQ(owned.use_count(), 1);
    }
    held.Open();
    if (c.dropPool) {
      gone.get();
      EXPECT_FALSE(waiter.get());
      EXPECT_EQ(owned.use_count(), 1);
      // Writes posted to a queue of a stopped pool are dropped too.
      queue->Post([&, owned] { ++laterRan; });
      EXPECT_FALSE(queue->Run([&] { ++laterRan; }));
      EXPECT_EQ(owned.use_count(), 1);
      queue.reset();
    }
    EXPECT_TRUE(eventually([&] { return firstDone.load(); }));
    pool.reset();
    EXPECT_EQ(laterRan.load(), 0);
  }
}

}  // namespace
}  // namespace kivo::cards
