#include "session/event_loop.h"
#include "session/runtime_session.h"

namespace kivo::session {

void RuntimeSession::watchExit() {
  if (!process_) {
    exitReaped_.Close();
    return;
  }
  auto self = shared_from_this();
  EventLoop* loop = EventLoop::Shared();
  if (loop != nullptr && process_->WatchExit(*loop, [self] { self->shellExited(); })) return;
  waiter_ = std::jthread([self] { self->shellExited(); });
}

void RuntimeSession::shellExited() {
  Error err = process_->Wait();
  {
    MutexLock lk(endMu_);
    shellExited_ = true;
    exitResult_ = err;
    if (!outputEnded_) {
      // What the shell wrote just before it ended is still in the terminal:
      // the reader takes it before the session stops taking output, unless
      // that takes longer than the drain allows.
      exitDrainTimer_ = TimerService::Shared().After(exitOutputDrain_, [self = shared_from_this()] {
        {
          MutexLock lk(self->endMu_);
          if (self->exitFinishing_) return;
          self->exitFinishing_ = true;
        }
        // The end stores the record and runs the Manager's hooks: not on the timer's thread.
        Go([self] { self->finishExit(); });
      });
      return;
    }
    if (exitFinishing_) return;
    exitFinishing_ = true;
  }
  finishExit();
}

void RuntimeSession::outputEnded(bool finishHere) {
  bool finish = false;
  {
    MutexLock lk(endMu_);
    if (outputEnded_) return;
    outputEnded_ = true;
    if (shellExited_ && !exitFinishing_) {
      exitFinishing_ = finish = true;
      exitDrainTimer_.Stop();
    }
  }
  if (!finish) return;
  if (finishHere) {
    finishExit();
  } else {
    Go([self = shared_from_this()] { self->finishExit(); });
  }
}

void RuntimeSession::finishExit() {
  Error err;
  {
    MutexLock lk(endMu_);
    err = exitResult_;
  }
  if (!err) {
    markTerminal(SessionStatus::kExited, 0);
  } else {
    // A non-zero status is kept; a signal is -1, and a wait that failed
    // without any status is 1.
    const int code = process_->ExitCode();
    markTerminal(SessionStatus::kFailed, code > 0 ? code : code == -1 ? -1 : 1);
  }
  exitReaped_.Close();
}

void RuntimeSession::markTerminal(SessionStatus status, int exitCode) {
  RecordCopy copy;
  {
    MutexLock lk(mu_);
    if (closed_) {
      lk.Unlock();
      closeTerminal();
      signalSessionEnded();
      return;
    }
    closed_ = true;
    snapshot_.CancelForNewGeneration();
    stopNotificationTimersLocked();
    session_.Live = false;
    session_.ExitCode = exitCode;
    transitionStatusLocked("shell_exit", status, StatusVersions::kNone);
    copy = copyForStoreLocked();
    snapshot_.CancelAll();
    // Viewers' connections end when their queues close.
    closeSubscribersLocked();
  }
  closeTerminal();
  // The end is stored before the runtime leaves the registry: a change that
  // finds no runtime reads a record that already says the shell has ended,
  // and one that still finds it goes through the runtime, whose record
  // stays ended.
  persistFinal(copy);
  if (auto m = manager()) m->Unregister(id_, this);
  signalSessionEnded();
}

void RuntimeSession::Close() {
  {
    MutexLock lk(mu_);
    if (!closed_) {
      closed_ = true;
      session_.Live = false;
      cards_.menu.StopProbe();
      trustProbe_.Stop();
      snapshot_.CancelForNewGeneration();
      round_.RaiseVersions(StatusVersions::kStateAndNotify);
      stopNotificationTimersLocked();
      snapshot_.CancelAll();
      closeSubscribersLocked();
    }
  }
  closeTerminal();
  // The caller decides what the store keeps; writes of this runtime still on
  // their way must not overwrite it.
  sealStore();
  signalSessionEnded();
}

void RuntimeSession::closeForShutdown() {
  std::call_once(sessionEndedOnce_, [] {});
  Close();
}

void RuntimeSession::discard() {
  closeForShutdown();
  outputEnded();  // no reader ever ran
  // Nobody else will wait for this shell: the exit waiter reaps it.
  bool start = false;
  {
    MutexLock lk(mu_);
    if (!workersStarted_) workersStarted_ = start = true;
  }
  if (start) watchExit();
}

void RuntimeSession::AwaitExit() {
  {
    MutexLock lk(mu_);
    if (!workersStarted_) return;
  }
  exitReaped_.Wait();
}

bool RuntimeSession::AwaitExitUntil(std::chrono::steady_clock::time_point until) {
  {
    MutexLock lk(mu_);
    if (!workersStarted_) return true;
  }
  return exitReaped_.WaitFor(until - std::chrono::steady_clock::now());
}

void RuntimeSession::killShell() {
  if (process_) process_->KillProcessGroup();
}

void RuntimeSession::closeTerminal() {
  std::call_once(terminalCloseOnce_, [this] {
    if (terminal_) (void)terminal_->Close();  // the session ends either way
  });
  // A closed terminal leaves the event loop, so its reader is not called
  // again; whatever a reader still takes is dropped, as the session has
  // stopped taking output before its terminal is closed. The caller may hold
  // locks the end takes: an end due now runs on a thread of its own.
  outputEnded(false);
}

void RuntimeSession::signalSessionEnded() {
  auto m = manager();
  if (!m) return;
  std::call_once(sessionEndedOnce_, [&] { m->SessionEnded(id_); });
}

}  // namespace kivo::session
