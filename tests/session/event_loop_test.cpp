// The shared event loop on plain pipes: order, one call at a time per watch,
// readiness kept for a running handler,
// a blocked handler that holds only its own thread, and cancellation.

#include "session/event_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/unique_fd.h"

namespace kivo::session {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool Eventually(Pred pred, std::chrono::steady_clock::duration patience = 30s) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

struct Pipe {
  UniqueFd r, w;
  static Pipe Open() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
};

std::unique_ptr<EventLoop> StartLoop(EventLoop::Options o = {}) {
  auto loop = EventLoop::Start(o);
  EXPECT_TRUE(loop.ok()) << loop.error().message();
  return loop ? std::move(*loop) : nullptr;
}

// What one watch's handler saw: the bytes in order, and whether two calls overlapped.
struct Reader {
  std::mutex mu;
  std::string got;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> ended{false};

  // Reads what is there (the watch is edge-triggered).
  bool Take(int fd) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    bool more = true;
    for (;;) {
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // Another thread in the handler now would be seen by its own entry.
      std::this_thread::yield();
      if (n > 0) {
        std::lock_guard<std::mutex> lk(mu);
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      ended = true;
      more = false;
      break;
    }
    inside.fetch_sub(1);
    return more;
  }
  std::string Got() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }
};

// "0 1 2 ... count-1 " as one text.
std::string Numbers(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += std::to_string(i) + " ";
  return s;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, std::min<size_t>(text.size() - done, 1000));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      std::this_thread::sleep_for(100us);  // the pipe is full until the loop reads
    }
  }
}

TEST(EventLoop, ServesManyDescriptorsInOrderOneCallAtATime) {
  auto loop = StartLoop();
  ASSERT_TRUE(loop);
  constexpr int kPipes = 40;
  constexpr int kNumbers = 20000;
  std::vector<Pipe> pipes;
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<EventLoop::Watch> watches;
  for (int i = 0; i < kPipes; ++i) {
    pipes.push_back(Pipe::Open());
    readers.push_back(std::make_unique<Reader>());
    auto w = loop->Add(pipes[i].r.get(), [r = readers[i].get(), fd = pipes[i].r.get()](uint32_t) { return r->Take(fd); });
    ASSERT_TRUE(w.ok()) << w.error().message();
    watches.push_back(std::move(*w));
  }
  const std::string text = Numbers(kNumbers);
  std::vector<std::thread> writers;
  for (int i = 0; i < kPipes; ++i) {
    writers.emplace_back([&, i] {
      WriteAll(pipes[i].w.get(), text);
      pipes[i].w.reset();  // the end of input ends the watch
    });
  }
  for (auto& t : writers) t.join();
  for (int i = 0; i < kPipes; ++i) {
    ASSERT_TRUE(Eventually([&] { return readers[i]->ended.load(); })) << i;
    EXPECT_EQ(readers[i]->Got(), text) << i;  // nothing lost, doubled or reordered
    EXPECT_FALSE(readers[i]->overlapped.load()) << i;
  }
  // Forty descriptors, still the loop's own few threads.
  EXPECT_LT(loop->Threads(), kPipes / 4);
}

TEST(EventLoop, AHandlerThatBlocksHoldsOnlyItsOwnThread) {
  EventLoop::Options o;
  o.threads = 1;
  o.stallAfter = 50ms;
  o.spareIdle = 200ms;
  auto loop = StartLoop(o);
  ASSERT_TRUE(loop);

  Pipe slow = Pipe::Open();
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  std::atomic<bool> slowEntered{false};
  auto slowWatch = loop->Add(slow.r.get(), [&](uint32_t) {
    slowEntered = true;
    std::lock_guard<std::mutex> wait(gate);  // until the test lets go
    char c;
    return ::read(slow.r.get(), &c, 1) > 0;
  });
  ASSERT_TRUE(slowWatch.ok());
  ASSERT_EQ(::write(slow.w.get(), "x", 1), 1);
  ASSERT_TRUE(Eventually([&] { return slowEntered.load(); }));

  // The only thread is held: the others' output is still served.
  Pipe fast = Pipe::Open();
  Reader reader;
  auto fastWatch = loop->Add(fast.r.get(), [&](uint32_t) { return reader.Take(fast.r.get()); });
  ASSERT_TRUE(fastWatch.ok());
  WriteAll(fast.w.get(), "hello");
  EXPECT_TRUE(Eventually([&] { return reader.Got() == "hello"; }));
  EXPECT_EQ(loop->Threads(), 2);

  held.unlock();
  // The extra thread leaves once it has been idle; the first one stays.
  EXPECT_TRUE(Eventually([&] { return loop->Threads() == 1; }));
  WriteAll(fast.w.get(), " again");
  EXPECT_TRUE(Eventually([&] { return reader.Got() == "hello again"; }));
}

// Records the thread its last copy is destroyed on.
struct DestroyedOn {
  std::atomic<bool>* done;
  std::thread::id* where;
  ~DestroyedOn() {
    *where = std::this_thread::get_id();
    done->store(true);
  }
};

TEST(EventLoop, ACancelledWatchIsCalledNoMoreAndItsHandlerGoesOnALoopThread) {
  auto loop = StartLoop();
  ASSERT_TRUE(loop);
  Pipe p = Pipe::Open();
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
  std::thread::id where;
  auto token = std::make_shared<DestroyedOn>(&destroyed, &where);
  auto w = loop->Add(p.r.get(), [&calls, token, fd = p.r.get()](uint32_t) {
    ++calls;
    char buf[16];
    return ::read(fd, buf, sizeof buf) > 0;
  });
  ASSERT_TRUE(w.ok());
  token.reset();
  ASSERT_EQ(::write(p.w.get(), "a", 1), 1);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  w->Cancel();
  EXPECT_TRUE(Eventually([&] { return destroyed.load(); }));
  EXPECT_NE(where, std::this_thread::get_id());
  ASSERT_EQ(::write(p.w.get(), "b", 1), 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST(EventLoop, AHandlerMayCancelItsOwnWatch) {
  auto loop = StartLoop();
  ASSERT_TRUE(loop);
  Pipe p = Pipe::Open();
  std::atomic<int> calls{0};
  EventLoop::Watch watch;
  std::mutex mu;
  std::unique_lock<std::mutex> adding(mu);
  auto w = loop->Add(p.r.get(), [&](uint32_t) {
    std::lock_guard<std::mutex> lk(mu);
    ++calls;
    watch.Cancel();
    return true;  // going on with a cancelled watch does nothing
  });
  ASSERT_TRUE(w.ok());
  watch = std::move(*w);
  adding.unlock();
  ASSERT_EQ(::write(p.w.get(), "a", 1), 1);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  ASSERT_EQ(::write(p.w.get(), "b", 1), 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST(EventLoop, ReadinessThatArrivesDuringACallIsHandedToTheSameHandlerAfterIt) {
  auto loop = StartLoop();
  ASSERT_TRUE(loop);
  Pipe p = Pipe::Open();
  std::atomic<int> calls{0};
  std::atomic<bool> inFirst{false}, wroteMore{false};
  auto w = loop->Add(p.r.get(), [&](uint32_t) {
    if (++calls == 1) {
      inFirst = true;
      // Leaves the first byte unread: only the readiness of the second,
      // which arrives meanwhile, can bring a further call.
      Eventually([&] { return wroteMore.load(); });
    }
    return true;
  });
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(::write(p.w.get(), "a", 1), 1);
  ASSERT_TRUE(Eventually([&] { return inFirst.load(); }));
  ASSERT_EQ(::write(p.w.get(), "b", 1), 1);
  std::this_thread::sleep_for(5ms);  // the readiness reaches a loop thread while the first call runs
  wroteMore = true;
  EXPECT_TRUE(Eventually([&] { return calls.load() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 2);
}

// An owner that left its input unread gets no new readiness for it: Notify
// brings the handler's next call, on a loop thread, after the call under way
// if one runs, and never after the watch was cancelled.
TEST(EventLoop, NotifyCallsAHandlerThatLeftItsInputUnread) {
  auto loop = StartLoop();
  ASSERT_TRUE(loop);
  Pipe p = Pipe::Open();
  std::atomic<int> calls{0};
  std::atomic<bool> holding{true};
  std::mutex mu;
  std::string got;
  auto w = loop->Add(p.r.get(), [&](uint32_t) {
    ++calls;
    if (holding) return true;  // leaves the bytes where they are
    char buf[16];
    for (ssize_t n; (n = ::read(p.r.get(), buf, sizeof buf)) > 0;) {
      std::lock_guard<std::mutex> lk(mu);
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  });
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(::write(p.w.get(), "abc", 3), 3);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 1) << "no readiness comes for bytes already seen";
  holding = false;
  w->Notify();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return got == "abc";
  }));
  EXPECT_EQ(calls.load(), 2);
  w->Cancel();
  w->Notify();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 2) << "a cancelled watch is never called";
}

}  // namespace
}  // namespace kivo::session
