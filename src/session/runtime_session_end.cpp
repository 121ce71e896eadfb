#include "session/runtime_session.h"

namespace kivo::session {

void RuntimeSession::waitForExit() {
  if (process_) {
    Error err = process_->Wait();
    // What the shell wrote just before it ended is still in the terminal:
    // let the reader take it before the session stops taking output.
    readerDone_.WaitFor(exitOutputDrain_);
    if (!err) {
      markTerminal(kStatusExited, 0);
    } else {
      // A non-zero status is kept; a signal is -1, and a wait that failed
      // without any status is 1.
      const int code = process_->ExitCode();
      markTerminal(kStatusFailed, code > 0 ? code : code == -1 ? -1 : 1);
    }
  }
  exitReaped_.Close();
}

void RuntimeSession::markTerminal(const std::string& status, int exitCode) {
  RecordCopy copy;
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) {
      lk.unlock();
      closeTerminal();
      signalSessionEnded();
      return;
    }
    closed_ = true;
    ++snapshot_.snapshotRoundGeneration;
    stopNotificationTimersLocked();
    session_.Live = false;
    session_.ExitCode = exitCode;
    transitionStatusLocked("shell_exit", status, StatusVersions::kNone);
    copy = copyForStoreLocked();
    cancelSnapshotRequestsLocked();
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
    std::unique_lock<std::mutex> lk(mu_);
    if (!closed_) {
      closed_ = true;
      session_.Live = false;
      cards_.terminalMenuProbe.Stop();
      workspaceTrustProbe_.Stop();
      ++snapshot_.snapshotRoundGeneration;
      ++stateVersion_;
      ++notifyVersion_;
      stopNotificationTimersLocked();
      cancelSnapshotRequestsLocked();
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
  readerDone_.Close();  // no reader ever ran
  // Nobody else will wait for this shell: the exit waiter reaps it.
  bool start = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!workersStarted_) workersStarted_ = start = true;
  }
  if (start) {
    auto self = shared_from_this();
    waiter_ = std::jthread([self] { self->waitForExit(); });
  }
}

void RuntimeSession::AwaitExit() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!workersStarted_) return;
  }
  exitReaped_.Wait();
}

bool RuntimeSession::AwaitExitUntil(std::chrono::steady_clock::time_point until) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!workersStarted_) return true;
  }
  return exitReaped_.WaitFor(until - std::chrono::steady_clock::now());
}

void RuntimeSession::killShell() {
  if (process_) process_->KillProcessGroup();
}

void RuntimeSession::closeTerminal() {
  std::call_once(terminalCloseOnce_, [this] {
    if (terminal_) (void)terminal_->Close();
  });
}

void RuntimeSession::signalSessionEnded() {
  auto m = manager();
  if (!m) return;
  std::call_once(sessionEndedOnce_, [&] { m->SessionEnded(id_); });
}

}  // namespace kivo::session
