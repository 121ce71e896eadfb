#include "session/submit_pipeline.h"

#include <algorithm>

#include "common/timer.h"
#include "common/worker_pool.h"

namespace kivo::session {

struct SubmitPipeline::Private {};

WorkerPool& SharedSubmitWorkers() {
  static WorkerPool& pool = *new WorkerPool(SubmitPipeline::kSharedWorkers);
  return pool;
}

std::shared_ptr<SubmitPipeline> SubmitPipeline::New() { return New(SharedSubmitWorkers(), TimerService::Shared()); }

std::shared_ptr<SubmitPipeline> SubmitPipeline::New(WorkerPool& workers, TimerService& timers) {
  return std::make_shared<SubmitPipeline>(workers, timers, Private{});
}

SubmitPipeline::SubmitPipeline(WorkerPool& workers, TimerService& timers, Private)
    : workers_(workers), timers_(timers) {}

void SubmitPipeline::Push(SubmitSteps steps, SubmitDone done) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(Job{std::move(steps), std::move(done)});
    if (running_) return;
    running_ = true;
  }
  workers_.Submit([self = shared_from_this()] { self->startFront(); });
}

size_t SubmitPipeline::Pending() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

void SubmitPipeline::startFront() {
  std::function<Result<std::optional<std::chrono::nanoseconds>>()> type;
  {
    std::lock_guard lk(mu_);
    type = jobs_.front().steps.Type;
  }
  auto pause = type ? type() : Result<std::optional<std::chrono::nanoseconds>>(std::nullopt);
  if (!pause) return finishFront(pause.error());
  if (!*pause) return finishFront(Error());
  // The pause holds no worker: the timer thread only hands the second half
  // back to them.
  // Not kept: the pause is never cut short.
  (void)timers_.After(std::max(**pause, std::chrono::nanoseconds::zero()), [self = shared_from_this()] {
    self->workers_.Submit([self] { self->enterFront(); });
  });
}

void SubmitPipeline::enterFront() {
  std::function<Error()> enter;
  {
    std::lock_guard lk(mu_);
    enter = jobs_.front().steps.Enter;
  }
  finishFront(enter ? enter() : Error());
}

void SubmitPipeline::finishFront(Error err) {
  SubmitDone done;
  bool more = false;
  {
    std::lock_guard lk(mu_);
    done = std::move(jobs_.front().done);
    jobs_.pop_front();
    more = !jobs_.empty();
    running_ = more;
  }
  // The next submission starts before this one's outcome is told, so that a
  // slow completion never holds the session's typing up.
  if (more) workers_.Submit([self = shared_from_this()] { self->startFront(); });
  if (done) done(std::move(err));
}

}  // namespace kivo::session
