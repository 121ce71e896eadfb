#pragma once
// One running browser process of a headless renderer. It leads a process group
// of its own, so that signals reach the helpers it starts; its standard error
// goes to the service's log file line by line, never to the terminal the
// service was started in, and its standard output is discarded.
// It dies with the service, however the service ends, and runs with the
// service's environment less the Feishu/Lark credentials; it receives no
// descriptor of the service but its three standard ones.
//
// The group is signalled only while the leader has not been reaped: reaping and
// signalling share one lock, so a process id that the system hands out again is
// never signalled.

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/error.h"

namespace kivo::app {

class RendererProcess {
 public:
  // Starts path with args (args[0] is not the program name; it is added).
  static Result<std::unique_ptr<RendererProcess>> Start(const std::string& path,
                                                        const std::vector<std::string>& args);
  ~RendererProcess();
  RendererProcess(const RendererProcess&) = delete;
  RendererProcess& operator=(const RendererProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Sends sig to the whole group; false when the process was reaped already or
  // the send failed.
  bool SignalGroup(int sig);
  // SIGKILL to the process itself; false when reaped already or it failed.
  bool Kill();

  // Blocks until the process ends (forwarding its standard error meanwhile),
  // reaps it and returns how it ended: no error for exit status 0, else
  // "exit status N" or "signal: <name>". Called by one thread only.
  Error Wait();

 private:
  RendererProcess(pid_t pid, int pidfd, int err_fd) : pid_(pid), pidfd_(pidfd), errFd_(err_fd) {}
  void forwardErrLines(bool until_eof);

  const pid_t pid_;
  int pidfd_;
  int errFd_;
  std::string errLine_;
  std::mutex mu_;  // over reaped_ and every signal sent
  bool reaped_ = false;
};

}  // namespace kivo::app
