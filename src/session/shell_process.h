#pragma once
// The started shell process: its Waiter, and the binding of its life to the
// launch context (the process is killed when the context ends first). No
// thread watches it: the context calls back when it ends, and the process's
// pidfd tells a shared event loop when it exits.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "common/context.h"
#include "session/event_loop.h"
#include "session/launcher.h"
#include "session/unique_fd.h"

namespace kivo::session {

class ShellProcess final : public Waiter {
 public:
  ShellProcess(pid_t pid, const Context& ctx);
  // A process that nobody waited for is killed and reaped here.
  ~ShellProcess() override;
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  // Success for exit status 0, else "exit status N" or "signal: killed" and the like.
  Error Wait() override;
  int ExitCode() const override { return exitCode_.load(); }
  void KillProcessGroup() override;
  // Through the process's pidfd; false where the kernel offers none.
  bool WatchExit(EventLoop& loop, std::function<void()> exited) override;
  pid_t PID() const { return pid_; }

 private:
  void killUnlessReaped();

  const pid_t pid_;
  const UniqueFd pidfd_;  // readable once the process has ended
  std::once_flag waitOnce_;
  Error result_;
  std::atomic<int> exitCode_{-1};

  // Kill and reap under one lock: a signal never reaches a reused process id.
  std::mutex mu_;
  bool reaped_ = false;
  Context::Binding bound_;     // the kill when the launch context ends
  EventLoop::Watch exitWatch_;
};

// The text of a wait status that is not a clean exit: "exit status 3", "signal: terminated".
std::string ExitStatusText(int status);

}  // namespace kivo::session
