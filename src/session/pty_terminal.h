#pragma once
// The Terminal of a launched shell: the pseudo-terminal's master side.

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "session/event_loop.h"
#include "session/foreground_stop.h"
#include "session/launcher.h"
#include "session/unique_fd.h"

namespace kivo::session {

class PtyTerminal final : public Terminal, public ForegroundProcessController {
 public:
  // master must be non-blocking; a blocked Read or Write waits in poll, where
  // Close can wake it. Fails only when that wake-up cannot be set up.
  static Result<std::shared_ptr<PtyTerminal>> Open(UniqueFd master, pid_t shellPID,
                                                   ForegroundStopTiming timing = {});
  ~PtyTerminal() override;
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  // Closes the master once, which hangs up the shell. A Read or Write blocked at
  // that moment returns ErrClosedPipe(); a second Close fails with "invalid argument".
  Error Close() override;
  // One read; ErrEOF() once the shell and every other holder of the terminal are gone.
  Result<size_t> Read(char* buf, size_t len) override;
  Error Resize(uint16_t cols, uint16_t rows) override;
  Result<size_t> Write(std::string_view data) override;
  // The master's readiness, watched until Close takes it out of the loop;
  // ready is called while output waits, and its owner keeps this terminal
  // alive while it is watched.
  bool WatchOutput(EventLoop& loop, std::function<ReadTurn()> ready) override;
  void ResumeOutput() override;
  ForegroundProcessController* ForegroundControl() override { return this; }
  Error TerminateForegroundProcess(const Context& ctx) override;

  pid_t ShellPID() const { return shellPID_; }

 private:
  PtyTerminal(UniqueFd master, UniqueFd wake, pid_t shellPID, ForegroundStopTiming timing);
  class Use;
  // Waits until the master can be read (events POLLIN) or written (POLLOUT);
  // false when Close came first.
  bool waitReady(short events);
  // Whether output waits to be read, without waiting for any (a failed look
  // counts as yes, so that the read reports it).
  bool inputWaiting();

  UniqueFd master_;
  const pid_t shellPID_;
  const ForegroundStopTiming timing_;
  UniqueFd wake_;  // eventfd, signalled by Close and left signalled

  // The master is closed only after every operation that uses its number has
  // left, so a number reused by another open is never read or written.
  std::mutex mu_;
  std::condition_variable idle_;
  int busy_ = 0;
  bool closed_ = false;
  EventLoop::Watch outputWatch_;  // cancelled before the master closes
};

}  // namespace kivo::session
