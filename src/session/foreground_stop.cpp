/*
 * Ends a terminal's foreground job by escalation: each step signals the job's process group, then
 * polls until the shell's group owns the terminal again and the old group has no process left. The
 * target group is read once, before the first signal, so all steps aim at the same job. A failed
 * signal, a failed check or a cancelled context ends the escalation at once with an error; a step
 * that merely runs out of time leads to the next one.
 */
#include "session/foreground_stop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "session/sys_error.h"

namespace kivo::session {

namespace {

Result<pid_t> foregroundGroup(int master) {
  pid_t pg = ::tcgetpgrp(master);
  if (pg < 0) return SysError("", errno);
  return pg;
}

}  // namespace

Error TerminatePTYForegroundProcess(const Context& ctx, int master, pid_t shellPID,
                                    const ForegroundStopTiming& timing) {
  if (master < 0 || shellPID <= 0) return Error::New("终端进程信息不可用");

  pid_t shellPGID = ::getpgid(shellPID);
  if (shellPGID <= 0) {
    // getpgid sets errno only when it returns -1, so a result of 0 is reported by its number
    // instead.
    Error cause = shellPGID < 0 ? SysError("", errno)
                                : Error::New("process group " + std::to_string(shellPGID));
    return Error::Wrap("无法确认 Shell 进程组", cause);
  }

  auto fg = foregroundGroup(master);
  if (!fg) return Error::Wrap("无法读取终端前台进程组", fg.error());
  if (*fg <= 0 || *fg == shellPGID) return Error();  // only the shell holds the terminal

  for (const ForegroundStopStep& step : timing.steps) {
    if (timing.onSignal) timing.onSignal(step.signal);
    if (Error err = SignalProcessGroup(*fg, step.signal)) return err;
    auto returned = WaitForForegroundProcessExit(ctx, master, shellPGID, *fg, step.limit, timing.poll);
    if (!returned) return returned.error();
    if (*returned) return Error();
  }
  return Error::New("Agent 进程未完全退出，已取消重启");
}

Error SignalProcessGroup(pid_t pgid, int sig) {
  // kill(-1) would reach every process we may signal, not a group: group 1 is refused too.
  if (pgid <= 1) return Error::New("Agent 进程组无效");
  if (::kill(-pgid, sig) == 0 || errno == ESRCH) return Error();
  return Error::Wrap("终止 Agent 进程失败", SysError("", errno));
}

Result<bool> WaitForForegroundProcessExit(const Context& ctx, int master, pid_t shellPGID,
                                          pid_t foregroundPGID, std::chrono::milliseconds limit,
                                          std::chrono::milliseconds poll) {
  using Clock = Context::Clock;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    auto returned = ForegroundControlReturnedToShell(master, shellPGID, foregroundPGID);
    if (!returned || *returned) return returned;
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    // The last pause is cut to the time left: a limit of 100 ms with a poll of 40 ms pauses for
    // about 40, 40 and 20 ms.
    Clock::duration pause = std::min<Clock::duration>(poll, deadline - now);
    if (ctx.WaitFor(pause)) return ctx.Err();
    if (Clock::now() >= deadline) return false;
  }
}

Result<bool> ForegroundControlReturnedToShell(int master, pid_t shellPGID, pid_t foregroundPGID) {
  auto current = foregroundGroup(master);
  if (!current) return Error::Wrap("无法确认 Agent 退出状态", current.error());
  if (*current != shellPGID) return false;
  // Signal 0 delivers nothing and only tests whether the group exists. Success or EPERM means
  // processes remain, so ESRCH alone counts as gone.
  return ::kill(-foregroundPGID, 0) != 0 && errno == ESRCH;
}

}  // namespace kivo::session
