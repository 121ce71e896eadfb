#pragma once
// Talking to a registered service over its control route on the loopback
// address, and telling a service that is gone from one that is only slow.

#include <chrono>
#include <string>

#include "app/runtime_record.h"
#include "common/error.h"

namespace kivo::app {

// GET /api/runtime on 127.0.0.1 at the record's port with its control token.
// An equal instance id succeeds and fills record.Bots; another id is "runtime
// instance changed"; another status "runtime status <code> <reason>"; a
// transport failure is returned as it is.
Error ProbeRuntime(RuntimeRecord& record, std::chrono::milliseconds timeout);

// True only when a connection to 127.0.0.1:port is refused (nothing listens).
// A connection that is accepted, or that does not finish in time, is no refusal.
bool PortRefusesConnection(const std::string& port, std::chrono::milliseconds timeout);

// True when no process with this id exists any more, or the one there has
// ended and only waits for its parent to reap it.
bool ProcessGone(int pid);

// One process of another program, held from before it is asked to end, so
// that waiting for its end waits for that very process even when its id is
// given out again meanwhile.
class ProcessWatch {
 public:
  // Not watching when pid is not positive or no process has it now.
  explicit ProcessWatch(int pid);
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  bool Watching() const { return pid_ > 0; }
  // True once the process has ended (an unreaped one has ended too); waits at
  // most limit for it.
  bool WaitForEnd(std::chrono::milliseconds limit);

 private:
  int pid_ = 0;
  int pidfd_ = -1;  // -1 where the kernel has none: the id is polled instead
};

}  // namespace kivo::app
