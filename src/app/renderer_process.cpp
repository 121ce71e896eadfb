#include "app/renderer_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/renderer_launch_thread.h"
#include "common/exec_descriptors.h"
#include "common/log.h"
#include "common/process.h"
#include "session/service_credentials.h"
#include "session/shell_launcher.h"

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

// What the child needs between fork and exec, all of it made before the fork.
struct RendererChild {
  const char* path;
  char* const* argv;
  char* const* envp;
  int errWrite;   // becomes its standard error
  int reportFd;   // close-on-exec: reaches end of file when the exec succeeds
  pid_t service;  // the process that forks it
};

struct RendererChildFailure {
  int err;
};

[[noreturn]] void FailRendererChild(int reportFd) {
  RendererChildFailure f{errno};
  [[maybe_unused]] ssize_t n = ::write(reportFd, &f, sizeof f);
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void RunRendererChild(const RendererChild& c) {
  // Killed when the service dies, however it dies: a renderer of nobody's only
  // uses memory and keeps its profile folder. The signal follows the forking
  // thread, which is why every renderer is forked on the lasting launch thread.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The service died before the signal was armed: nobody would send it now.
  if (::getppid() != c.service) ::_exit(127);
  // A group of its own, so that signals reach the helpers it starts.
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Only its standard error is worth keeping; what a browser prints on its
  // output is its own chatter and would crowd the service's log.
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(c.errWrite, 2) < 0) {
    FailRendererChild(c.reportFd);
  }
  CloseOnExecFrom(3);
  ::execve(c.path, c.argv, c.envp);
  FailRendererChild(c.reportFd);
}

}  // namespace

Result<std::unique_ptr<RendererProcess>> RendererProcess::Start(const std::string& path,
                                                                const std::vector<std::string>& args) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Error::New(std::string("pipe: ") + std::strerror(errno));
  int reportPipe[2];
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return Error::New(std::string("pipe: ") + std::strerror(e));
  }

  // Everything the child touches is built before the fork: it may not allocate.
  std::vector<std::string> full;
  full.reserve(args.size() + 1);
  full.push_back(path);
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env =
      session::ApplyLaunchEnvironment(CurrentEnvironment(), session::WithoutServiceCredentials());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  RendererChild child{path.c_str(), argv.data(), envp.data(), errPipe[1], reportPipe[1], ::getpid()};

  pid_t pid = -1;
  int forkErr = 0;
  RunOnRendererLaunchThread([&] {
    pid = ::fork();
    if (pid == 0) RunRendererChild(child);
    if (pid < 0) forkErr = errno;
  });
  ::close(errPipe[1]);
  ::close(reportPipe[1]);
  if (pid < 0) {
    ::close(errPipe[0]);
    ::close(reportPipe[0]);
    return Error::New("fork/exec " + path + ": " + std::strerror(forkErr));
  }
  RendererChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(reportPipe[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(reportPipe[0]);
  if (got != 0) {
    // It failed before its exec (or its report was cut short) and exits at once.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(errPipe[0]);
    const int err = got == static_cast<ssize_t>(sizeof failure) ? failure.err : EIO;
    return Error::New("fork/exec " + path + ": " + std::strerror(err));
  }
  const int errRead = errPipe[0];
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a descriptor of the process the waiter cannot also read its
    // output; the process is ended rather than left unwatched.
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(errRead);
    return Error::New(std::string("pidfd_open: ") + std::strerror(e));
  }
  return std::unique_ptr<RendererProcess>(new RendererProcess(pid, pidfd, errRead));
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
      if (!errLine_.empty()) log::FileLine(errLine_);
      errLine_.clear();
      ::close(errFd_);
      errFd_ = -1;
      return;
    }
    errLine_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = errLine_.find('\n')) != std::string::npos) {
      if (nl > 0) log::FileLine(std::string_view(errLine_).substr(0, nl));
      errLine_.erase(0, nl + 1);
    }
    if (errLine_.size() > 64 * 1024) {
      log::FileLine(errLine_);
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
