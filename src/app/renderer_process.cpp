#include "app/renderer_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/log.h"

extern char** environ;

namespace kivo::app {
namespace {

std::string SignalText(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGHUP: return "hangup";
    default: {
      const char* d = ::strsignal(sig);
      return d ? d : "signal " + std::to_string(sig);
    }
  }
}

}  // namespace

Result<std::unique_ptr<RendererProcess>> RendererProcess::Start(const std::string& path,
                                                                const std::vector<std::string>& args) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Error::New(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, and the default signal handling the service changed.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGCHLD);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> full;
  full.reserve(args.size() + 1);
  full.push_back(path);
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Error::New("fork/exec " + path + ": " + std::strerror(rc));
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a descriptor of the process the waiter cannot also read its
    // output; the process is ended rather than left unwatched.
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(pipefd[0]);
    return Error::New(std::string("pidfd_open: ") + std::strerror(e));
  }
  return std::unique_ptr<RendererProcess>(new RendererProcess(pid, pidfd, pipefd[0]));
}

RendererProcess::~RendererProcess() {
  {
    std::lock_guard lk(mu_);
    if (!reaped_) {
      // Never left as a zombie or an orphan: the owner lets go only after Wait,
      // but a failed start path may not have waited.
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool RendererProcess::SignalGroup(int sig) {
  std::lock_guard lk(mu_);
  if (reaped_) return false;
  return ::kill(-pid_, sig) == 0;
}

bool RendererProcess::Kill() {
  std::lock_guard lk(mu_);
  if (reaped_) return false;
  return ::kill(pid_, SIGKILL) == 0;
}

void RendererProcess::forwardErrLines(bool until_eof) {
  if (errFd_ < 0) return;
  char buf[4096];
  for (;;) {
    if (!until_eof) {
      pollfd p{errFd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
    }
    ssize_t n = ::read(errFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!errLine_.empty()) log::Line(errLine_);
      errLine_.clear();
      ::close(errFd_);
      errFd_ = -1;
      return;
    }
    errLine_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = errLine_.find('\n')) != std::string::npos) {
      if (nl > 0) log::Line(std::string_view(errLine_).substr(0, nl));
      errLine_.erase(0, nl + 1);
    }
    if (errLine_.size() > 64 * 1024) {
      log::Line(errLine_);
      errLine_.clear();
    }
    if (!until_eof) return;
  }
}

Error RendererProcess::Wait() {
  for (;;) {
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int n = ::poll(fds, errFd_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (errFd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      forwardErrLines(false);
      // A closed pipe with the process still running: only the process is left to watch.
      if (fds[1].revents & (POLLHUP | POLLERR) && !(fds[1].revents & POLLIN)) forwardErrLines(true);
    }
    if (fds[0].revents) break;
  }
  int status = 0;
  {
    std::lock_guard lk(mu_);
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
  }
  // What the helpers still write before their pipe closes is not waited for.
  forwardErrLines(false);
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New("signal: " + SignalText(WTERMSIG(status)));
  return Error::New("exited");
}

}  // namespace kivo::app
