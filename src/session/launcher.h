#pragma once
// How the runtime starts a shell on a pseudo-terminal and talks to it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace kivo::session {

class EventLoop;
class ForegroundProcessController;

// What a watched terminal's reader did with its turn.
enum class ReadTurn {
  kRead,   // read once; called again while output waits
  kHeld,   // read nothing for now: called again after ResumeOutput
  kEnded,  // the output has ended; never called again
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual Error Close() = 0;
  // One read from the terminal; 0 bytes with an error at the end of output.
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
  virtual Error Resize(uint16_t cols, uint16_t rows) = 0;
  // Writes all of data (looping over partial writes).
  virtual Result<size_t> Write(std::string_view data) = 0;
  // Calls ready on one of the loop's threads each time output, or its end,
  // waits to be read (one Read then does not wait), one call at a time, until
  // ready answers kEnded or the terminal closes; after kHeld only once
  // ResumeOutput is called. False when this terminal cannot be watched: its
  // reader then waits in Read on a thread of its own.
  virtual bool WatchOutput(EventLoop& /*loop*/, std::function<ReadTurn()> /*ready*/) {
    return false;
  }
  // Any thread, any time: a reader that held its turn gets the next one,
  // whatever waits to be read by then.
  virtual void ResumeOutput() {}
  // The stop of the terminal's foreground job, living as long as the
  // terminal; null for a terminal that cannot see that job end.
  virtual ForegroundProcessController* ForegroundControl() { return nullptr; }
};

// Stops the job in the terminal's foreground; offered by terminals that can
// (Terminal::ForegroundControl).
class ForegroundProcessController {
 public:
  virtual ~ForegroundProcessController() = default;
  virtual Error TerminateForegroundProcess(const Context& ctx) = 0;
};

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Waits for the shell to end (once; later calls return the same answer).
  // Success for exit status 0; otherwise an error whose ExitCode says more.
  virtual Error Wait() = 0;
  // After Wait: the exit status, -1 when a signal ended the process, or
  // kWaitFailed when the wait itself failed and no status is known.
  virtual int ExitCode() const = 0;
  // SIGKILL to the shell's whole process group, unless it has been reaped
  // (then its id may be another process's): for a shell that ignores SIGHUP.
  virtual void KillProcessGroup() = 0;
  // Calls exited once, on one of the loop's threads, when the process has
  // ended (Wait then returns at once). False when this process cannot be
  // watched: its waiter then waits in Wait on a thread of its own.
  virtual bool WatchExit(EventLoop& /*loop*/, std::function<void()> /*exited*/) {
    return false;
  }

  static constexpr int kWaitFailed = -2;
};

class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual std::shared_ptr<Waiter> Process() = 0;
  virtual std::shared_ptr<Terminal> GetTerminal() = 0;
};

// What a launch adds to, and removes from, the service's own environment
// (the session's KIVO_ variables travel here rather than in a typed line).
struct LaunchEnvironment {
  std::vector<std::string> set;    // "NAME=value", replacing an inherited NAME
  std::vector<std::string> unset;  // names dropped from the inherited environment
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual Result<std::shared_ptr<ProcessHandle>> Launch(const Context& ctx,
                                                        const LaunchEnvironment& env) = 0;
  // The directory its shells start in, when the launcher names one; empty
  // when it leaves that to the environment. The Manager's default working
  // directory is this one first.
  virtual std::string WorkingDir() const { return ""; }
};

// The error every operation on an ended session's terminal returns.
const Error& ErrClosedPipe();  // "io: read/write on closed pipe"
// The error a read returns once the shell has gone (end of output).
const Error& ErrEOF();  // "EOF"

}  // namespace kivo::session
