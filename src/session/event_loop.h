#pragma once
// A few shared threads that wait on many descriptors at once (epoll), so that a
// session's output reader and exit waiter cost no thread of their own.
//
// Watches are edge-triggered and never re-armed (re-arming a pseudo-terminal
// asks it for readiness, which waits for the kernel's buffer work), and each
// has one owner at a time: readiness that arrives while its handler runs is
// kept and handed to the same handler when it returns, so one watch's handler
// never runs on two threads at once and sees readiness in order. After a few
// calls in a row the owner serves other descriptors first. Every thread takes
// one ready descriptor at a time, so a handler that blocks holds only its own
// thread; when every thread has been held longer than the stall limit, one
// more thread is started (up to a cap), and the extra threads leave again
// once idle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"

namespace kivo::session {

class EventLoop {
 public:
  struct Options {
    int threads = 2;     // always running (0: one per processor, 2 to 8)
    int maxThreads = 64;  // with the extra ones started while all are held
    std::chrono::milliseconds stallAfter{100};
    std::chrono::milliseconds spareIdle{2000};  // an extra thread's idle time before it leaves
  };

  // Called when the descriptor became readable, hung up or failed since the
  // last call (the epoll events seen meanwhile). True waits for the next
  // time; false ends the watch.
  using Handler = std::function<bool(uint32_t events)>;

  struct Core;
  struct Entry;

  // One watched descriptor. Cancel (or dropping the watch) ends it: the
  // descriptor leaves the epoll set before Cancel returns, so the owner may
  // close it then; a handler run under way finishes on its own thread, and the
  // handler is destroyed on one of the loop's threads, never inside Cancel.
  class Watch {
   public:
    Watch() = default;
    ~Watch() { Cancel(); }
    Watch(Watch&& o) noexcept = default;
    Watch& operator=(Watch&& o) noexcept {
      if (this != &o) {
        Cancel();
        core_ = std::move(o.core_);
        entry_ = std::move(o.entry_);
      }
      return *this;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    void Cancel();
    // Calls the handler as if the descriptor had become readable (once, on
    // one of the loop's threads, after the run under way if one is): for an
    // owner that left input unread and will get no new readiness for it.
    void Notify();
    explicit operator bool() const { return static_cast<bool>(entry_); }

   private:
    friend class EventLoop;
    Watch(std::shared_ptr<Core> core, std::shared_ptr<Entry> entry)
        : core_(std::move(core)), entry_(std::move(entry)) {}
    std::shared_ptr<Core> core_;
    std::shared_ptr<Entry> entry_;
  };

  // Fails only when epoll or its wake-up descriptor cannot be set up.
  static Result<std::unique_ptr<EventLoop>> Start(Options options);
  // The process-wide loop, started on first use (nullptr when it could not start).
  static EventLoop* Shared();
  // Stops the threads; handlers of watches still open are dropped.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches fd (which the caller keeps open until the watch is cancelled). As
  // the watch is edge-triggered, a handler that leaves input unread is called
  // again only when more arrives.
  Result<Watch> Add(int fd, Handler handler);
  // Threads running now.
  int Threads() const;

 private:
  explicit EventLoop(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace kivo::session
