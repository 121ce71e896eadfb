#include "session/shell_process.h"

#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "session/sys_error.h"

namespace kivo::session {

std::string ExitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* d = sigdescr_np(sig);
    std::string name = d ? d : "signal " + std::to_string(sig);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

namespace {
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;  // unused where the system has no pidfd_open
  return -1;
#endif
}
}  // namespace

// The pidfd is opened before anyone can reap the child, so it names this process.
ShellProcess::ShellProcess(pid_t pid, const Context& ctx) : pid_(pid), pidfd_(OpenPidfd(pid)) {
  bound_ = ctx.OnDone([this] { killUnlessReaped(); });
}

ShellProcess::~ShellProcess() {
  exitWatch_.Cancel();
  bound_.Release();
  bool reaped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    reaped = reaped_;
    if (!reaped) ::kill(pid_, SIGKILL);
  }
  if (!reaped) (void)Wait();  // the exit status of a killed shell is nobody's to read
}

void ShellProcess::killUnlessReaped() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

bool ShellProcess::WatchExit(EventLoop& loop, std::function<void()> exited) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!pidfd_.valid() || reaped_ || exitWatch_) return false;
  auto watch = loop.Add(pidfd_.get(), [exited = std::move(exited)](uint32_t) {
    exited();
    return false;
  });
  if (!watch) return false;
  exitWatch_ = std::move(*watch);
  return true;
}

void ShellProcess::KillProcessGroup() {
  std::lock_guard<std::mutex> lk(mu_);
  // The shell leads its own session, so its group id is its process id.
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

Error ShellProcess::Wait() {
  std::call_once(waitOnce_, [this] {
    // Wait without reaping first, so the process id stays ours while the
    // context's kill may still signal it; then reap under the lock.
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      int err = errno;
      std::lock_guard<std::mutex> lk(mu_);
      reaped_ = true;  // whatever became of it, it is no longer ours to signal
      exitCode_ = kWaitFailed;
      result_ = SysError("wait", err);
    } else {
      int status = 0;
      pid_t got;
      std::lock_guard<std::mutex> lk(mu_);
      do {
        got = ::waitpid(pid_, &status, 0);
      } while (got < 0 && errno == EINTR);
      reaped_ = true;
      if (got < 0) {
        exitCode_ = kWaitFailed;
        result_ = SysError("wait", errno);
      } else if (WIFEXITED(status)) {
        exitCode_ = WEXITSTATUS(status);
        if (WEXITSTATUS(status) != 0) result_ = Error::New(ExitStatusText(status));
      } else {
        result_ = Error::New(ExitStatusText(status));
      }
    }
    // Reaped: the context's end has nothing left to kill.
    bound_.Release();
  });
  return result_;
}

}  // namespace kivo::session
