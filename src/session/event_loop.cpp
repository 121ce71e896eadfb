#include "session/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/timer.h"
#include "common/usable_processors.h"
#include "session/sys_error.h"
#include "session/unique_fd.h"

namespace kivo::session {

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint64_t kWakeID = 0;  // the loop's own eventfd
constexpr int kCallsInARow = 4;  // then other ready descriptors come first
}  // namespace

struct EventLoop::Entry {
  std::mutex mu;
  int fd = -1;
  uint64_t id = 0;
  Handler handler;
  bool running = false;  // owned by a thread: in the handler, or queued to go on
  uint32_t pending = 0;  // readiness seen while owned
  bool ended = false;    // out of the epoll set; the handler is not called again
};

struct EventLoop::Core : std::enable_shared_from_this<EventLoop::Core> {
  struct Worker {
    std::thread thread;
    bool extra = false;  // started for a stall; leaves when idle
    bool busy = false;
    Clock::time_point since{};
    bool done = false;
  };

  Options opt;
  UniqueFd ep;
  UniqueFd wake;

  mutable std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<Entry>> entries;
  uint64_t nextID = kWakeID + 1;
  std::vector<Handler> disposals;  // handlers of cancelled watches, destroyed by a loop thread
  // Owned watches that had their calls in a row and still have readiness.
  std::deque<std::shared_ptr<Entry>> runnable;
  std::list<Worker> workers;
  int live = 0;
  int idle = 0;
  bool guardArmed = false;
  bool stopping = false;

  void signalWake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }

  void dispose(Handler h) {
    {
      std::lock_guard<std::mutex> lk(mu);
      disposals.push_back(std::move(h));
    }
    signalWake();
  }

  // Expects mu held. Joins the threads that left.
  void reapLocked() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      if (it->thread.joinable()) it->thread.join();
      it = workers.erase(it);
    }
  }

  // Expects mu held.
  bool spawnLocked(bool extra) {
    reapLocked();
    Worker& w = workers.emplace_back();
    w.extra = extra;
    try {
      w.thread = std::thread([this, &w] { run(w); });
    } catch (const std::system_error& e) {
      log::Printf("event loop: start thread: {}", e.what());
      workers.pop_back();
      return false;
    }
    ++live;
    ++idle;
    return true;
  }

  // Expects mu held. The stall check runs on the shared timer's thread.
  void armGuardLocked(Clock::duration d) {
    guardArmed = true;
    std::weak_ptr<Core> weak = weak_from_this();
    (void)TimerService::Shared().After(d, [weak] {  // not kept: the check finds the loop gone or idle
      if (auto c = weak.lock()) c->checkStall();
    });
  }

  void checkStall() {
    std::lock_guard<std::mutex> lk(mu);
    guardArmed = false;
    if (stopping || idle > 0 || live >= opt.maxThreads) return;
    Clock::time_point newest{};
    for (const Worker& w : workers) {
      if (w.busy && w.since > newest) newest = w.since;
    }
    const auto now = Clock::now();
    if (now - newest >= opt.stallAfter) {
      if (spawnLocked(true)) log::Printf("event loop: every thread held for {} ms; now {} threads", opt.stallAfter.count(), live);
      return;
    }
    armGuardLocked(newest + opt.stallAfter - now);
  }

  void beginBusy(Worker& w) {
    std::lock_guard<std::mutex> lk(mu);
    w.busy = true;
    w.since = Clock::now();
    if (--idle == 0 && !guardArmed && live < opt.maxThreads) armGuardLocked(opt.stallAfter);
  }

  void endBusy(Worker& w) {
    std::lock_guard<std::mutex> lk(mu);
    w.busy = false;
    ++idle;
  }

  void takeWake() {
    std::vector<Handler> drop;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stopping) return;
      uint64_t n;
      [[maybe_unused]] ssize_t r = ::read(wake.get(), &n, sizeof n);
      drop.swap(disposals);
    }
    // Destroyed outside every lock: a handler may hold the last reference to
    // an object whose destructor cancels watches of its own.
  }

  // A readiness from epoll: taken when nobody owns the watch, else kept for its owner.
  void offer(const std::shared_ptr<Entry>& e, uint32_t events, Worker& w) {
    {
      std::lock_guard<std::mutex> lk(e->mu);
      if (e->ended) return;
      if (e->running) {
        e->pending |= events;
        return;
      }
      e->running = true;
      e->pending = events;
    }
    serve(e, w);
  }

  // A readiness of the owner's making: queued behind the ready descriptors.
  void notify(const std::shared_ptr<Entry>& e) {
    {
      std::lock_guard<std::mutex> lk(e->mu);
      if (e->ended) return;
      if (e->running) {
        e->pending |= EPOLLIN;
        return;
      }
      e->running = true;
      e->pending = EPOLLIN;
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      runnable.push_back(e);
    }
    signalWake();
  }

  // Runs the handler of an owned watch while readiness is pending, up to the
  // calls in a row; then queues it behind the other ready descriptors.
  void serve(const std::shared_ptr<Entry>& e, Worker& w) {
    Handler drop;
    bool ended = false;
    for (int calls = 0;; ++calls) {
      uint32_t events;
      {
        std::lock_guard<std::mutex> lk(e->mu);
        if (e->ended) {
          e->running = false;
          drop = std::move(e->handler);  // cancelled while owned
          break;
        }
        if (e->pending == 0) {
          e->running = false;
          return;
        }
        if (calls == kCallsInARow) {
          std::lock_guard<std::mutex> clk(mu);
          runnable.push_back(e);
          return;
        }
        events = std::exchange(e->pending, 0);
      }
      beginBusy(w);
      const bool again = e->handler(events);
      endBusy(w);
      if (!again) {
        std::lock_guard<std::mutex> lk(e->mu);
        e->running = false;
        if (!e->ended) {
          // The descriptor may be closed already; it is dropped either way.
          (void)::epoll_ctl(ep.get(), EPOLL_CTL_DEL, e->fd, nullptr);
          e->ended = ended = true;
        }
        drop = std::move(e->handler);
        break;
      }
    }
    if (ended) {
      std::lock_guard<std::mutex> lk(mu);
      entries.erase(e->id);
    }
  }

  void run(Worker& w) {
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (stopping) break;
        if (w.extra) timeout = static_cast<int>(opt.spareIdle.count());
      }
      // A queued watch goes on once the descriptors ready now have been looked at.
      std::shared_ptr<Entry> queued;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (!runnable.empty()) {
          queued = std::move(runnable.front());
          runnable.pop_front();
          timeout = 0;
        }
      }
      epoll_event ev{};
      const int r = ::epoll_wait(ep.get(), &ev, 1, timeout);
      if (queued) {
        if (r > 0) {
          // Back to the front: it goes on right after this one.
          std::lock_guard<std::mutex> lk(mu);
          runnable.push_front(std::move(queued));
        } else {
          serve(queued, w);
          continue;
        }
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        log::Printf("event loop: epoll_wait: {}", ErrnoText(errno));
        break;
      }
      if (r == 0) {
        std::lock_guard<std::mutex> lk(mu);
        if (live <= opt.threads) continue;
        --live;
        --idle;
        w.done = true;
        return;
      }
      if (ev.data.u64 == kWakeID) {
        takeWake();
        continue;
      }
      std::shared_ptr<Entry> e;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (auto it = entries.find(ev.data.u64); it != entries.end()) e = it->second;
      }
      if (e) offer(e, ev.events, w);
    }
    std::lock_guard<std::mutex> lk(mu);
    --live;
    --idle;
    w.done = true;
  }
};

Result<std::unique_ptr<EventLoop>> EventLoop::Start(Options options) {
  auto core = std::make_shared<Core>();
  if (options.threads <= 0) {
    // Output floods of many sessions are handled side by side, as many as
    // there are processors this process may run on to handle them.
    options.threads = std::clamp(UsableProcessors(), 2, 8);
  }
  if (options.maxThreads < options.threads) options.maxThreads = options.threads;
  core->opt = options;
  core->ep.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!core->ep.valid()) return SysError("epoll_create1", errno);
  core->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!core->wake.valid()) return SysError("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: a stop wakes every thread
  ev.data.u64 = kWakeID;
  if (::epoll_ctl(core->ep.get(), EPOLL_CTL_ADD, core->wake.get(), &ev) != 0) return SysError("epoll_ctl", errno);
  std::unique_ptr<EventLoop> loop(new EventLoop(core));
  std::lock_guard<std::mutex> lk(core->mu);
  for (int i = 0; i < options.threads; ++i) {
    if (!core->spawnLocked(false) && core->live == 0) return Error::New("event loop: no thread could start");
  }
  return loop;
}

EventLoop* EventLoop::Shared() {
  // Never destroyed: sessions may still be ending while the process exits.
  static EventLoop* loop = [] {
    Options o;
    o.threads = 0;
    auto started = Start(o);
    if (!started) {
      log::Printf("event loop: {}", started.error().message());
      return static_cast<EventLoop*>(nullptr);
    }
    return started->release();
  }();
  return loop;
}

EventLoop::~EventLoop() {
  std::list<Core::Worker> workers;
  {
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->stopping = true;
    workers.swap(core_->workers);
  }
  core_->signalWake();
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  std::unordered_map<uint64_t, std::shared_ptr<Entry>> entries;
  std::vector<Handler> disposals;
  {
    std::lock_guard<std::mutex> lk(core_->mu);
    entries.swap(core_->entries);
    disposals.swap(core_->disposals);
    for (auto& e : core_->runnable) entries.emplace(e->id, std::move(e));
    core_->runnable.clear();
  }
  for (auto& [id, e] : entries) {
    std::lock_guard<std::mutex> lk(e->mu);
    e->ended = true;
    disposals.push_back(std::move(e->handler));
  }
  entries.clear();
  disposals.clear();
}

Result<EventLoop::Watch> EventLoop::Add(int fd, Handler handler) {
  auto e = std::make_shared<Entry>();
  e->fd = fd;
  e->handler = std::move(handler);
  {
    std::lock_guard<std::mutex> lk(core_->mu);
    if (core_->stopping) return Error::New("event loop stopped");
    e->id = core_->nextID++;
    core_->entries.emplace(e->id, e);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = e->id;
  if (::epoll_ctl(core_->ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      core_->entries.erase(e->id);
    }
    e->ended = true;
    return SysError("epoll_ctl", err);
  }
  return Watch(core_, std::move(e));
}

int EventLoop::Threads() const {
  std::lock_guard<std::mutex> lk(core_->mu);
  return core_->live;
}

void EventLoop::Watch::Notify() {
  if (entry_) core_->notify(entry_);
}

void EventLoop::Watch::Cancel() {
  auto e = std::move(entry_);
  auto core = std::move(core_);
  if (!e) return;
  Handler drop;
  {
    std::lock_guard<std::mutex> lk(e->mu);
    if (e->ended) return;
    e->ended = true;
    // The descriptor may be closed already; it is dropped either way.
    (void)::epoll_ctl(core->ep.get(), EPOLL_CTL_DEL, e->fd, nullptr);
    if (!e->running) drop = std::move(e->handler);
  }
  {
    std::lock_guard<std::mutex> lk(core->mu);
    core->entries.erase(e->id);
  }
  if (drop) core->dispose(std::move(drop));
}

}  // namespace kivo::session
