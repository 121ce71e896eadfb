#pragma once
// The started shell process: its Waiter, and the binding of its life to the
// launch context (the process is killed when the context ends first).

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "common/context.h"
#include "session/launcher.h"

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
  pid_t PID() const { return pid_; }

 private:
  void stopWatching();

  const pid_t pid_;
  std::once_flag waitOnce_;
  Error result_;
  std::atomic<int> exitCode_{-1};

  // Kill and reap under one lock: a signal never reaches a reused process id.
  std::mutex mu_;
  bool reaped_ = false;
  bool stopping_ = false;
  std::function<void()> stopWatch_;  // ends the watcher's wait on the context
  std::thread watcher_;
};

// The text of a wait status that is not a clean exit: "exit status 3", "signal: terminated".
std::string ExitStatusText(int status);

}  // namespace kivo::session
