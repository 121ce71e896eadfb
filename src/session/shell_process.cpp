#include "session/shell_process.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <chrono>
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

ShellProcess::ShellProcess(pid_t pid, const Context& ctx) : pid_(pid) {
  auto [watched, stop] = Context::WithCancel(ctx);
  stopWatch_ = std::move(stop);
  watcher_ = std::thread([this, watched = watched] {
    while (!watched.WaitFor(std::chrono::hours(1))) {
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (!reaped_ && !stopping_) ::kill(pid_, SIGKILL);
  });
}

ShellProcess::~ShellProcess() {
  stopWatching();
  bool reaped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    reaped = reaped_;
    if (!reaped) ::kill(pid_, SIGKILL);
  }
  if (!reaped) (void)Wait();  // the exit status of a killed shell is nobody's to read
}

void ShellProcess::stopWatching() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  stopWatch_();
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

void ShellProcess::KillProcessGroup() {
  std::lock_guard<std::mutex> lk(mu_);
  // The shell leads its own session, so its group id is its process id.
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

Error ShellProcess::Wait() {
  std::call_once(waitOnce_, [this] {
    // Wait without reaping first, so the process id stays ours while the
    // watcher may still signal it; then reap under the lock.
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
  });
  stopWatching();
  return result_;
}

}  // namespace kivo::session
