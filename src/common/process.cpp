/*
 * Starts a program with fork and exec, feeds its input and collects its outputs in one poll loop
 * until it has exited and its outputs have ended, or time runs out. Four pipes join the two sides:
 * input, output, error output, and a report pipe on which the child tells why it could not start.
 * Everything that allocates memory, such as the PATH search and the argument arrays, happens
 * before the fork, since the child may make only async-signal-safe calls. The parent waits on the
 * report pipe first, so a failed start returns an error and anything later lands in the result.
 */
#include "common/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/exec_descriptors.h"

extern char** environ;

namespace kivo {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Sole owner of a descriptor, closed on destruction; -1 means none. Early returns in RunProcess
// rely on this to release whichever pipes exist by then.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose ends sit above the standard descriptors, so the
// child's dup2 onto 0, 1 and 2 never clobbers one of them.
Error MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::New(std::string("pipe: ") + std::strerror(errno));
  for (int& fd : fds) {
    // Numbers below 3 turn up when the process itself runs with a standard descriptor closed.
    if (fd < 3) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      // Saved at once, as the close that follows may overwrite errno.
      int e = errno;
      ::close(fd);
      if (moved < 0) {
        ::close(fds[0] == fd ? fds[1] : fds[0]);
        return Error::New(std::string("pipe: ") + std::strerror(e));
      }
      fd = moved;
    }
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return Error();
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Directories commonly pass the X_OK check too, so the file type is tested as well.
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> LookPathIn(const std::string& name, const std::string& path_value) {
  if (name.empty()) return Error::New("exec: no command");
  if (name.find('/') != std::string::npos) {
    struct stat st{};
    if (::stat(name.c_str(), &st) != 0) {
      return Error::New("exec: \"" + name + "\": " + std::strerror(errno));
    }
    if (!IsExecutableFile(name)) return Error::New("exec: \"" + name + "\": permission denied");
    return name;
  }
  size_t start = 0;
  for (;;) {
    size_t colon = path_value.find(':', start);
    std::string dir = path_value.substr(start, colon == std::string::npos ? std::string::npos
                                                                        : colon - start);
    // An empty PATH entry, as in "/bin::/usr/bin", stands for the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) {
      // A match under a relative entry ends the search with an error instead of moving on to later
      // entries, so a file in the working directory is not run by accident.
      if (candidate[0] != '/') {
        return Error::New("exec: \"" + name +
                          "\": cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Error::New("exec: \"" + name + "\": executable file not found in $PATH");
}

std::string GetEnv(const std::vector<std::string>& env, const std::string& key) {
  const std::string prefix = key + "=";
  std::string value;
  for (const auto& e : env) {
    if (e.compare(0, prefix.size(), prefix) == 0) value = e.substr(prefix.size());  // last wins
  }
  return value;
}

bool HasEnv(const std::vector<std::string>& env, const std::string& key) {
  const std::string prefix = key + "=";
  for (const auto& e : env) {
    if (e.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// What the child reports through the error pipe before it would exec.
struct ChildFailure {
  int stage;  // 1: chdir, 2: exec, 3: set-up
  int err;
};

// errno is copied before any other call can change it. The record is far smaller than PIPE_BUF, so
// the parent gets it whole or not at all. _exit skips the atexit handlers and stdio buffers
// inherited from the parent.
[[noreturn]] void ChildFail(int fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(fd, &f, sizeof f);
  (void)ignored;  // the child exits either way; the parent sees no report
  _exit(127);
}

// Runs between fork and exec: only async-signal-safe calls.
[[noreturn]] void ChildMain(int in_fd, int out_fd, int err_fd, int report_fd, const char* dir,
                            const char* path, char* const* argv, char* const* envp) {
  ::setpgid(0, 0);
  // Ignored signals and the signal mask survive exec, so without this reset the program would
  // inherit the service's settings. KILL and STOP cannot be changed and are skipped.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 stay open across exec while
  // the pipe originals close.
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
    ChildFail(report_fd, 3);
  }
  // Descriptors that libraries opened without close-on-exec must not leak either.
  CloseOnExecFrom(3);
  if (dir && dir[0] && ::chdir(dir) != 0) ChildFail(report_fd, 1);
  ::execve(path, argv, envp);
  ChildFail(report_fd, 2);
}

// Blocks SIGPIPE on this thread while writing the child's input, and discards
// one raised meanwhile, so a child that exits early cannot kill the service.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the guard belongs to someone else, so the destructor must
    // then leave it in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      // The zero timeout makes this a poll: it takes a pending SIGPIPE without waiting. It has to
      // run before the old mask returns, or the signal would be delivered at that moment.
      struct timespec zero{};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Drains what is readable now; closes fd at end of file or on error.
void ReadSome(Fd& fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing more for now: the descriptor stays open and the poll loop comes back to it. This
    // needs a non-blocking descriptor; otherwise read would wait here, out of reach of the time
    // limit.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.Close();
    return;
  }
}

void FillStatus(int status, ProcessResult& r) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
    r.signal = 0;
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.signal = WTERMSIG(status);
  }
}

pid_t WaitPid(pid_t pid, int* status, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, flags);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// The pointers borrow from v, which must outlive them and stay unchanged. The closing null is the
// end mark execve expects.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<std::string> LookPath(const std::string& name) {
  const char* p = ::getenv("PATH");
  return LookPathIn(name, p ? p : "");
}

Result<ProcessResult> RunProcess(const ProcessOptions& opts) {
  if (opts.argv.empty()) return Error::New("exec: no command");
  const std::string& name = opts.argv[0];
  std::vector<std::string> env = opts.env ? *opts.env : CurrentEnvironment();

  std::string path_value;
  // A PATH given for the child also decides where the program is looked up; otherwise this
  // process's own PATH does.
  if (opts.env && HasEnv(*opts.env, "PATH")) {
    path_value = GetEnv(*opts.env, "PATH");
  } else {
    const char* p = ::getenv("PATH");
    path_value = p ? p : "";
  }
  std::string program = name;
  // A name with a slash skips the search and goes to execve as it is. A relative one is therefore
  // resolved after the chdir, against opts.dir when that is set.
  if (name.find('/') == std::string::npos) {
    auto found = LookPathIn(name, path_value);
    if (!found) return found.error();
    program = *found;
  }

  Fd in_r, in_w, out_r, out_w, err_r, err_w, rep_r, rep_w;
  for (auto [r, w] : {std::pair{&in_r, &in_w}, std::pair{&out_r, &out_w},
                      std::pair{&err_r, &err_w}, std::pair{&rep_r, &rep_w}}) {
    if (Error e = MakePipe(*r, *w)) return Error::Wrap("start " + name, e);
  }

  std::vector<char*> argv = CStrings(opts.argv);
  std::vector<char*> envp = CStrings(env);
  const char* dir = opts.dir.empty() ? nullptr : opts.dir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) return Error::New("start " + name + ": fork: " + std::strerror(errno));
  if (pid == 0) {
    // With combine_output both streams share one pipe, which is what keeps their text in the order
    // written.
    ChildMain(in_r.get(), out_w.get(), opts.combine_output ? out_w.get() : err_w.get(), rep_w.get(), dir,
              program.c_str(), argv.data(), envp.data());
  }
  // Also from this side, so a kill of the group cannot race the child's own setpgid.
  ::setpgid(pid, pid);
  // The parent must drop its copies of the child's ends. A pipe reports end of file only once
  // every write end is closed, so a kept rep_w would block the read below for good.
  in_r.Close();
  out_w.Close();
  err_w.Close();
  rep_w.Close();
  if (opts.combine_output) err_r.Close();

  // A successful exec closes the child's close-on-exec report end, so the read returns 0. A full
  // record means the child failed before or at exec and is exiting, so it is reaped here.
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(rep_r.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  rep_r.Close();
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    WaitPid(pid, &status, 0);
    std::string why = std::strerror(failure.err);
    if (failure.stage == 1) return Error::New("start " + name + ": chdir " + opts.dir + ": " + why);
    if (failure.stage == 2) return Error::New("start " + name + ": exec " + program + ": " + why);
    return Error::New("start " + name + ": " + why);
  }

  ProcessResult result;
  SigpipeGuard sigpipe_guard;
  // One thread serves all the pipes, so none may block: a child that stops reading its input while
  // filling its output would otherwise deadlock with us.
  SetNonBlocking(in_w.get());
  SetNonBlocking(out_r.get());
  SetNonBlocking(err_r.get());
  // Without input the child sees end of file at once.
  if (opts.stdin_data.empty()) in_w.Close();

  // Through syscall(): glibc's <sys/pidfd.h> lacks C linkage for C++ callers.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool reaped = false;
  int status = 0;
  size_t written = 0;
  const auto deadline = SteadyClock::now() + opts.timeout;

  // Until the child has exited and both outputs reached their end; a grandchild
  // that keeps an output open keeps us here until the time limit.
  while (!reaped || out_r.valid() || err_r.valid()) {
    auto now = SteadyClock::now();
    if (now >= deadline) {
      result.timed_out = true;
      break;
    }
    // The added 1 rounds up: 0.4 ms left truncates to 0 and would make poll spin until the
    // deadline. The cap of 60,000 keeps the value within int; the loop simply polls again.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    if (!pidfd.valid() && !reaped) wait_ms = std::min(wait_ms, 20);  // no pidfd: poll for exit

    struct pollfd pfds[4];
    int n = 0;
    // An index of -1 marks a descriptor left out of this round, whose slot in pfds must not be
    // read.
    int in_i = -1, out_i = -1, err_i = -1, pid_i = -1;
    if (in_w.valid()) {
      in_i = n;
      pfds[n++] = {in_w.get(), POLLOUT, 0};
    }
    if (out_r.valid()) {
      out_i = n;
      pfds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.valid()) {
      err_i = n;
      pfds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (!reaped && pidfd.valid()) {
      pid_i = n;
      pfds[n++] = {pidfd.get(), POLLIN, 0};
    }
    int pr = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
    // An interrupted poll goes round again with the remaining time recomputed; other failures end
    // the loop and lead to the kill below.
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0) {
      if (in_i >= 0 && pfds[in_i].revents) {
        // The reading end is gone, so the rest of the input is dropped. That is no error, as a
        // program may exit without reading everything.
        if (pfds[in_i].revents & (POLLERR | POLLHUP)) {
          in_w.Close();
        } else {
          ssize_t w = ::write(in_w.get(), opts.stdin_data.data() + written,
                              opts.stdin_data.size() - written);
          if (w > 0) written += static_cast<size_t>(w);
          // A pipe may take only part of the data, so written carries the offset to the next
          // round. Closing after the last byte gives the child its end of file.
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == opts.stdin_data.size()) {
            in_w.Close();
          }
        }
      }
      if (out_i >= 0 && pfds[out_i].revents) ReadSome(out_r, result.out);
      if (err_i >= 0 && pfds[err_i].revents) ReadSome(err_r, result.err);
    }
    // Without a pidfd the child is checked on every round; WNOHANG keeps that check from blocking.
    if (!reaped && (pid_i < 0 || (pr > 0 && pfds[pid_i].revents))) {
      if (WaitPid(pid, &status, WNOHANG) == pid) reaped = true;
    }
  }

  // The negative pid addresses the whole group, so grandchildren that still hold an output are
  // killed too, even when the child itself was reaped earlier.
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    if (!reaped && WaitPid(pid, &status, 0) == pid) reaped = true;
    // Whatever the group wrote before it died is still worth keeping.
    if (out_r.valid()) ReadSome(out_r, result.out);
    if (err_r.valid()) ReadSome(err_r, result.err);
  } else if (!reaped) {
    ::kill(-pid, SIGKILL);
    // Reached only after a failed poll; the child is killed and reaped so that no zombie stays
    // behind.
    if (WaitPid(pid, &status, 0) == pid) reaped = true;
  }
  // Without a status the result keeps its defaults, an exit code of -1 and no signal.
  if (reaped) FillStatus(status, result);
  return result;
}

}  // namespace kivo
