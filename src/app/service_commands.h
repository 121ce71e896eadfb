#pragma once
// The service commands `kivo status`, `kivo stop` and `kivo restart`: they
// find the running service through the instance registry and drive it over
// its control route.

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "app/env_bool.h"
#include "app/runtime_control.h"
#include "app/runtime_record.h"
#include "common/error.h"

namespace kivo::app {

struct ServiceCommandDeps {
  EnvLookup env = ProcessEnv;  // for the data root's configuration file
  RuntimeStarter start = StartRuntimeProcess;
  RuntimeWaits waits{};
};

// args: everything from the command word on. The caller has checked that the
// first is "status", "stop" or "restart".
Error HandleServiceCommand(const std::vector<std::string>& args, std::ostream& out, const std::string& data_root,
                           const ServiceCommandDeps& deps = {});

// The one record of the configured port among several.
Result<RuntimeRecord> SelectRuntimeRecords(const std::vector<RuntimeRecord>& records,
                                           const std::string& configured_port);

// The table of records and each one's Feishu connections; autostart_port marks
// the instance that the autostart manifest names.
void PrintRuntimeStatus(std::ostream& out, const std::vector<RuntimeRecord>& records,
                        const std::string& autostart_port, TimePoint now = Now());

// 59s, 1m, 3h05m.
std::string FormatUptime(std::chrono::nanoseconds d);

}  // namespace kivo::app
