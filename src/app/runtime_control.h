#pragma once
// The service commands' work on the registry: which registered services are
// there, and stopping and restarting one of them. A service that is slow or
// busy is never taken for gone: a record goes only when its port refuses the
// connection, its process no longer exists, or another service answers there.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/runtime_record.h"
#include "common/error.h"

namespace kivo::app {

// The waits of the commands; tests shorten them.
struct RuntimeWaits {
  std::chrono::milliseconds listProbe{1000};
  std::chrono::milliseconds stopRequest{5000};
  std::chrono::milliseconds stopLimit{5000};
  std::chrono::milliseconds restartLimit{30000};
  std::chrono::milliseconds pollEvery{100};
  std::chrono::milliseconds pollProbe{250};
};

// The records of services that are there, sorted by port (a port that is not a
// number counts as 0). A record that cannot be read or decoded is deleted, and
// so is one whose service is gone; a service that did not answer in time but
// whose port accepts connections and whose process lives is kept (its Bots
// stay absent).
Result<std::vector<RuntimeRecord>> ListActiveRuntimeRecords(const std::string& data_root,
                                                            const RuntimeWaits& waits = {});

// Asks the service to stop, then waits until its process has ended (an
// unreaped one counts as ended). Only a process that cannot be seen from here
// (no process has the recorded id) is taken as gone once its port refuses
// connections.
Error StopRuntime(const RuntimeRecord& record, const RuntimeWaits& waits = {});

// The command that starts a service like the recorded one: its executable with
// --port and --config-dir, the current environment without LARK_APP_ID,
// LARK_APP_SECRET and LARK_NOTIFY_RECEIVE_ID.
struct ProcessCommand {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};
ProcessCommand RuntimeProcessCommand(const RuntimeRecord& record);

// Starts the command in a process group of its own with its standard streams on
// the null device, and does not wait for it.
using RuntimeStarter = std::function<Error(const RuntimeRecord& record)>;
Error StartRuntimeProcess(const RuntimeRecord& record);

// After a successful stop: starts the service again and waits until the port's
// record names a new instance that answers.
Error RestartRuntime(const std::string& data_root, const RuntimeRecord& record,
                     const RuntimeStarter& start = StartRuntimeProcess, const RuntimeWaits& waits = {});

}  // namespace kivo::app
