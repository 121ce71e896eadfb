#include "common/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/timer.h"

namespace kivo {

// A parent keeps only weak references to its children: a child that nobody holds
// any more goes away, and its slot is pruned the next time a child is added.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> deadline;
  Error err;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<State>> parents;  // kept so a parent's deadline and cancel stay reachable
  // Background() has none: nothing can end it, so OnDone keeps nothing there.
  bool canEnd = true;
  // Callbacks of OnDone, taken out and run by the cancel.
  std::vector<std::weak_ptr<Binding::Slot>> onDone;

  // Latches the deadline once it has passed. Expects mu held.
  void ObserveDeadlineLocked() {
    if (err.ok() && deadline && Clock::now() >= *deadline) {
      err = ErrDeadlineExceeded();
      cv.notify_all();
    }
  }
};

// One OnDone callback. It runs under the slot's lock, so that a release on
// another thread waits for a run that began; a release from inside the run
// itself does not wait.
struct Context::Binding::Slot {
  std::mutex mu;
  std::function<void()> fn;
  std::atomic<std::thread::id> runner{};
  Timer deadline;

  void Run() {
    std::lock_guard<std::mutex> lk(mu);
    if (!fn) return;
    runner.store(std::this_thread::get_id());
    auto f = std::move(fn);
    fn = nullptr;
    f();
    runner.store(std::thread::id());
  }
};

Context::Binding::Binding(Binding&& o) noexcept : slot_(std::move(o.slot_)) {}

Context::Binding& Context::Binding::operator=(Binding&& o) noexcept {
  if (this != &o) {
    Release();
    slot_ = std::move(o.slot_);
  }
  return *this;
}

void Context::Binding::Release() {
  auto s = std::move(slot_);
  if (!s) return;
  s->deadline.Stop();
  // From inside the callback: it is already taken, nothing to wait for.
  if (s->runner.load() == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> lk(s->mu);
  s->fn = nullptr;
}

namespace {

using Clock = Context::Clock;

// now + d without overflow: a huge duration means "never".
Clock::time_point SafeAdd(Clock::time_point now, Clock::duration d) {
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

void CancelState(const std::shared_ptr<Context::State>& s, const Error& reason) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::vector<std::weak_ptr<Context::Binding::Slot>> callbacks;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    if (!s->err.ok()) return;
    s->err = reason;
    children.swap(s->children);
    callbacks.swap(s->onDone);
    s->cv.notify_all();
  }
  for (auto& w : callbacks) {
    if (auto slot = w.lock()) slot->Run();
  }
  for (auto& w : children) {
    if (auto c = w.lock()) CancelState(c, reason);
  }
}

// The reason a cancel call gives: a deadline that already passed wins, as the
// context ended then, before the call.
Error CancelReason(const std::shared_ptr<Context::State>& s) {
  std::lock_guard<std::mutex> lk(s->mu);
  if (s->deadline && Clock::now() >= *s->deadline) return Context::ErrDeadlineExceeded();
  return Context::ErrCanceled();
}

}  // namespace

const Error& Context::ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& Context::ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

Context Context::Background() {
  auto s = std::make_shared<State>();
  s->canEnd = false;
  return Context(s);
}

namespace {

// Registers child with parent, taking over the parent's deadline when it is
// earlier and its end when it has already ended. The parent is locked before
// the child, the order a parent's pruning takes too: a parent attached earlier
// may already be cancelling the child.
void AttachChild(const std::shared_ptr<Context::State>& child, const std::shared_ptr<Context::State>& parent) {
  std::lock_guard<std::mutex> lk(parent->mu);
  parent->ObserveDeadlineLocked();
  {
    std::lock_guard<std::mutex> clk(child->mu);
    child->parents.push_back(parent);
    if (parent->deadline && (!child->deadline || *parent->deadline < *child->deadline)) {
      child->deadline = parent->deadline;
    }
    if (!parent->err.ok()) {
      if (child->err.ok()) {
        child->err = parent->err;
        child->cv.notify_all();
      }
      return;
    }
  }
  auto& kids = parent->children;
  kids.erase(std::remove_if(kids.begin(), kids.end(),
                            [](const std::weak_ptr<Context::State>& w) {
                              auto c = w.lock();
                              if (!c) return true;
                              std::lock_guard<std::mutex> clk(c->mu);
                              return !c->err.ok();
                            }),
             kids.end());
  kids.push_back(child);
}

std::shared_ptr<Context::State> NewChild(const std::vector<std::shared_ptr<Context::State>>& parents,
                                         std::optional<Clock::time_point> own_deadline) {
  auto child = std::make_shared<Context::State>();
  child->deadline = own_deadline;
  for (const auto& parent : parents) AttachChild(child, parent);
  return child;
}
}  // namespace

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto child = NewChild({parent.s_}, std::nullopt);
  std::function<void()> cancel = [child] { CancelState(child, CancelReason(child)); };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Clock::duration timeout) {
  auto child = NewChild({parent.s_}, SafeAdd(Clock::now(), timeout));
  std::function<void()> cancel = [child] { CancelState(child, CancelReason(child)); };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, std::function<void()>> Context::WithCancelEither(const Context& first, const Context& second) {
  auto child = NewChild({first.s_, second.s_}, std::nullopt);
  std::function<void()> cancel = [child] { CancelState(child, CancelReason(child)); };
  return {Context(child), std::move(cancel)};
}

Context::Binding Context::OnDone(std::function<void()> fn) const {
  if (!s_) return Binding();
  auto slot = std::make_shared<Binding::Slot>();
  slot->fn = std::move(fn);
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->ObserveDeadlineLocked();
    if (s_->err.ok()) {
      if (!s_->canEnd && !s_->deadline) return Binding();
      // Slots released since are pruned as this one is added.
      auto& kept = s_->onDone;
      kept.erase(std::remove_if(kept.begin(), kept.end(), [](const auto& w) { return w.expired(); }), kept.end());
      kept.push_back(slot);
      deadline = s_->deadline;
    }
  }
  if (!deadline) {
    if (Done()) slot->Run();
    return Binding(slot);
  }
  // Nothing else notices a deadline passing: the shared timer does.
  std::weak_ptr<Binding::Slot> weak = slot;
  std::weak_ptr<State> state = s_;
  slot->deadline = TimerService::Shared().After(*deadline - Clock::now(), [weak, state] {
    if (auto st = state.lock()) {
      std::lock_guard<std::mutex> lk(st->mu);
      st->ObserveDeadlineLocked();
    }
    if (auto sl = weak.lock()) sl->Run();
  });
  return Binding(slot);
}

bool Context::Done() const { return !Err().ok(); }

Error Context::Err() const {
  if (!s_) return Error();
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->ObserveDeadlineLocked();
  return s_->err;
}

bool Context::WaitFor(Clock::duration d) const {
  if (!s_) return false;
  std::unique_lock<std::mutex> lk(s_->mu);
  auto end = SafeAdd(Clock::now(), d);
  if (s_->deadline && *s_->deadline < end) end = *s_->deadline;
  for (;;) {
    s_->ObserveDeadlineLocked();
    if (!s_->err.ok()) return true;
    auto now = Clock::now();
    if (now >= end) return false;
    // Waits in bounded steps: far-off time points do not convert well to every clock.
    auto step = end - now > std::chrono::hours(24) ? now + std::chrono::hours(24) : end;
    s_->cv.wait_until(lk, step, [this] { return !s_->err.ok(); });
  }
}

bool Context::HasDeadline() const {
  if (!s_) return false;
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->deadline.has_value();
}

Context::Clock::time_point Context::Deadline() const {
  if (!s_) return Clock::time_point::max();
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->deadline.value_or(Clock::time_point::max());
}

}  // namespace kivo
