#include "session/pty_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/log.h"
#include "session/sys_error.h"

namespace kivo::session {

namespace {
const char kMasterName[] = "/dev/ptmx";
}

// Marks one operation on the master as in flight; empty once the terminal is closed.
class PtyTerminal::Use {
 public:
  explicit Use(PtyTerminal& t) : t_(t) {
    std::lock_guard<std::mutex> lk(t_.mu_);
    ok_ = !t_.closed_ && t_.master_.valid();
    if (ok_) ++t_.busy_;
  }
  ~Use() {
    if (!ok_) return;
    std::lock_guard<std::mutex> lk(t_.mu_);
    if (--t_.busy_ == 0) t_.idle_.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  PtyTerminal& t_;
  bool ok_ = false;
};

Result<std::shared_ptr<PtyTerminal>> PtyTerminal::Open(UniqueFd master, pid_t shellPID,
                                                       ForegroundStopTiming timing) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return SysError("eventfd", errno);
  return std::shared_ptr<PtyTerminal>(
      new PtyTerminal(std::move(master), std::move(wake), shellPID, std::move(timing)));
}

PtyTerminal::PtyTerminal(UniqueFd master, UniqueFd wake, pid_t shellPID, ForegroundStopTiming timing)
    : master_(std::move(master)), shellPID_(shellPID), timing_(std::move(timing)), wake_(std::move(wake)) {}

// A destructor has nobody to report a failed close to.
PtyTerminal::~PtyTerminal() { (void)Close(); }

Error PtyTerminal::Close() {
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_ || !master_.valid()) return SysError("", EINVAL);
    closed_ = true;
    // Out of the loop before the number is freed: no later readiness of
    // another file under the same number reaches this terminal's reader.
    outputWatch_.Cancel();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    idle_.wait(lk, [this] { return busy_ == 0; });
  }
  if (int err = master_.reset()) return SysError(std::string("close ") + kMasterName, err);
  return Error();
}

bool PtyTerminal::waitReady(short events) {
  pollfd fds[2] = {{master_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents & POLLIN) return false;
    // Errors and hang-ups are left for the next read or write to report.
    return true;
  }
}

Result<size_t> PtyTerminal::Read(char* buf, size_t len) {
  Use use(*this);
  if (!use) return ErrClosedPipe();
  if (len == 0) return size_t{0};
  for (;;) {
    ssize_t n = ::read(master_.get(), buf, len);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF();
    if (errno == EINTR) continue;
    // Linux answers EIO on the master once no one holds the terminal's other
    // side: the shell is gone, which the reader shows as the terminal's end.
    if (errno != EAGAIN) return SysError(std::string("read ") + kMasterName, errno);
    if (!waitReady(POLLIN)) return ErrClosedPipe();
  }
}

bool PtyTerminal::WatchOutput(EventLoop& loop, std::function<ReadTurn()> ready) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || !master_.valid() || outputWatch_) return false;
  auto watch = loop.Add(master_.get(), [this, ready = std::move(ready), hungUp = false](uint32_t events) mutable {
    // The output is read while the terminal holds some; a read of an empty
    // terminal would wait for the kernel's buffer work. Once the other side
    // has hung up, reads go on to the end (the error that says so), also
    // after a held turn, which no new readiness follows.
    hungUp = hungUp || (events & (EPOLLHUP | EPOLLERR)) != 0;
    for (;;) {
      if (!hungUp && !inputWaiting()) return true;
      switch (ready()) {
        case ReadTurn::kRead:
          continue;
        case ReadTurn::kHeld:
          return true;
        case ReadTurn::kEnded:
          return false;
      }
    }
  });
  if (!watch) {
    log::Printf("terminal: watch output: {}", watch.error().message());
    return false;
  }
  outputWatch_ = std::move(*watch);
  return true;
}

void PtyTerminal::ResumeOutput() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!closed_) outputWatch_.Notify();
}

bool PtyTerminal::inputWaiting() {
  Use use(*this);
  // A closed terminal: the reader's next read tells it so.
  if (!use) return true;
  int n = 0;
  return ::ioctl(master_.get(), FIONREAD, &n) != 0 || n > 0;
}

Result<size_t> PtyTerminal::Write(std::string_view data) {
  Use use(*this);
  if (!use) return ErrClosedPipe();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(master_.get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return SysError(std::string("write ") + kMasterName, errno);
    if (!waitReady(POLLOUT)) return ErrClosedPipe();
  }
  return done;
}

Error PtyTerminal::Resize(uint16_t cols, uint16_t rows) {
  Use use(*this);
  if (!use) return ErrClosedPipe();
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return SysError("", errno);
  return Error();
}

Error PtyTerminal::TerminateForegroundProcess(const Context& ctx) {
  // The stop may take seconds; it works on a duplicate so that Close need not
  // wait for it (the hang-up then follows when the stop lets go).
  UniqueFd master;
  {
    Use use(*this);
    if (use) master.reset(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 3));
  }
  return TerminatePTYForegroundProcess(ctx, master.get(), shellPID_, timing_);
}

}  // namespace kivo::session
