#include "session/pty_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>

#include "common/exec_descriptors.h"
#include "common/open_file_limit.h"
#include "session/sys_error.h"

namespace kivo::session {

namespace {

// What the child reports through the error pipe before it gives up.
struct ChildFailure {
  int stage;  // kStageChdir or kStageExec
  int err;
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;

// The child moves the terminal onto 0, 1 and 2; any descriptor it still needs
// must sit above them so those moves cannot overwrite it.
Error moveAboveStdio(UniqueFd& fd) {
  if (fd.get() > 2) return Error();
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return SysError("fcntl", errno);
  fd.reset(moved);
  return Error();
}

Result<UniqueFd> openSlave(int master) {
  // TIOCGPTPEER opens the very peer of this master, with no path lookup.
  int fd = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  char name[128];
  if (int err = ::ptsname_r(master, name, sizeof name)) return SysError("ptsname", err);
  fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SysError(std::string("open ") + name, errno);
  return UniqueFd(fd);
}

[[noreturn]] void childFail(int pipeFd, int stage, int err) {
  ChildFailure f{stage, err};
  [[maybe_unused]] ssize_t n = ::write(pipeFd, &f, sizeof f);
  ::_exit(127);
}

// Runs in the child, which borrows the parent's memory until it execs: only
// async-signal-safe calls that touch nothing of the parent's from here on.
[[noreturn]] void runChild(const PtySpawnRequest& req, int slave, int errPipe, char* const* argv,
                           char* const* envp, const rlimit* fileLimit) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (::sigaction(sig, &dfl, nullptr) == 0 || sig == SIGKILL || sig == SIGSTOP) continue;
    // The C library refuses its own internal real-time signals, yet an ignore
    // inherited from whoever started the service would survive exec: reset
    // them through the kernel directly.
    struct {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      unsigned long mask;
    } kernelDefault{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, sig, &kernelDefault, nullptr, sizeof(kernelDefault.mask));
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::setsid();
  ::ioctl(slave, TIOCSCTTY, 0);
  for (int std = 0; std <= 2; ++std) ::dup2(slave, std);  // dup2 clears close-on-exec
  // The shell and every agent it starts get the terminal and nothing else of
  // the service (its platform and browser sockets least of all).
  CloseOnExecFrom(3);
  // The service raised its own open-file limit; the shell and what runs in it
  // get the one the service was started with (after the marking above, which
  // reaches every descriptor up to the raised limit).
  if (fileLimit) ::setrlimit(RLIMIT_NOFILE, fileLimit);

  if (!req.dir.empty() && ::chdir(req.dir.c_str()) != 0) childFail(errPipe, kStageChdir, errno);
  ::execve(req.path.c_str(), argv, envp);
  childFail(errPipe, kStageExec, errno);
}

struct ChildStart {
  const PtySpawnRequest* req;
  int slave;
  int errPipe;
  char* const* argv;
  char* const* envp;
  const rlimit* fileLimit;  // null: the limit is inherited as it is
};

// A frame of its own with nothing but plain values in it, because the child
// runs on this very stack until it execs.
[[gnu::noinline]] pid_t startChild(const ChildStart& c) {
  pid_t pid = ::vfork();
  if (pid == 0) runChild(*c.req, c.slave, c.errPipe, c.argv, c.envp, c.fileLimit);
  return pid;
}

}  // namespace

Result<PtyChild> SpawnOnPty(const PtySpawnRequest& req) {
  if (req.argv.empty()) return Error::New("fork/exec " + req.path + ": no arguments");

  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return SysError("open /dev/ptmx", errno);
  if (::grantpt(master.get()) != 0) return SysError("grantpt", errno);
  if (::unlockpt(master.get()) != 0) return SysError("unlockpt", errno);
  auto slave = openSlave(master.get());
  if (!slave) return slave.error();
  UniqueFd slaveFd = std::move(*slave);
  if (Error err = moveAboveStdio(slaveFd)) return err;

  winsize ws{};
  ws.ws_col = req.cols;
  ws.ws_row = req.rows;
  if (::ioctl(slaveFd.get(), TIOCSWINSZ, &ws) != 0) return SysError("ioctl TIOCSWINSZ", errno);
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return SysError("fcntl", errno);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  UniqueFd errRead(pipeFds[0]);
  UniqueFd errWrite(pipeFds[1]);
  if (Error err = moveAboveStdio(errWrite)) return err;

  // Everything the child touches is built before the child starts: it may not allocate.
  std::vector<char*> argv;
  for (const auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : req.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  rlimit fileLimit{};
  const bool restoreLimit = StartedProgramFileLimit(fileLimit);

  // The child shares this process's memory until it execs (vfork), so its
  // start costs the same however many threads and pages the service holds; a
  // copying fork of a large service made every new shell slower. No signal
  // handler of the service may run in the child meanwhile: every signal stays
  // blocked until the child has put each one back to its default.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = startChild(ChildStart{&req, slaveFd.get(), errWrite.get(), argv.data(), envp.data(),
                                    restoreLimit ? &fileLimit : nullptr});
  const int spawnErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return SysError("fork/exec " + req.path, spawnErr);

  slaveFd.reset();
  errWrite.reset();
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(errRead.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return PtyChild{std::move(master), pid};

  // The child failed (or its report was cut short): it exits at once; reap it.
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof failure)) return Error::New("fork/exec " + req.path + ": child failed to start");
  if (failure.stage == kStageChdir) return SysError("chdir " + req.dir, failure.err);
  return SysError("fork/exec " + req.path, failure.err);
}

}  // namespace kivo::session
