#pragma once
// Stopping the job that holds a terminal's foreground, so that control returns
// to the shell: SIGINT, then SIGTERM, then SIGKILL to the job's process group,
// each followed by a bounded wait for the shell to own the terminal again.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace kivo::session {

struct ForegroundStopStep {
  int signal;
  std::chrono::milliseconds limit;  // how long to wait for the shell after the signal
};

// The escalation and its pacing; tests shrink the durations.
struct ForegroundStopTiming {
  std::vector<ForegroundStopStep> steps{{SIGINT, std::chrono::milliseconds(2000)},
                                        {SIGTERM, std::chrono::milliseconds(1500)},
                                        {SIGKILL, std::chrono::milliseconds(1000)}};
  std::chrono::milliseconds poll{40};
  // Told of every signal sent to the foreground group, before it is sent.
  std::function<void(int signal)> onSignal;
};

// master: the pseudo-terminal's master descriptor (-1 when there is none).
Error TerminatePTYForegroundProcess(const Context& ctx, int master, pid_t shellPID,
                                    const ForegroundStopTiming& timing = {});

// Sends sig to every process of group pgid; a group that is already gone counts as done.
Error SignalProcessGroup(pid_t pgid, int sig);

// Waits up to limit for control of the terminal to return to the shell,
// checking at once and then every poll interval. An error means "not returned".
Result<bool> WaitForForegroundProcessExit(const Context& ctx, int master, pid_t shellPGID,
                                          pid_t foregroundPGID, std::chrono::milliseconds limit,
                                          std::chrono::milliseconds poll = std::chrono::milliseconds(40));

// True once the shell's group holds the foreground again and no process of the
// old foreground group is left (a child left behind keeps the answer at false).
Result<bool> ForegroundControlReturnedToShell(int master, pid_t shellPGID, pid_t foregroundPGID);

}  // namespace kivo::session
