#pragma once
// The instance registry: a running service announces itself in the file
// run/service-<port>.json of the data root (mode 0600: it holds the control
// token), and the service commands find it there.

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "httpapi/bot_service.h"

namespace kivo::app {

struct RuntimeRecord {
  std::string InstanceID;  // 32 hex digits, new at every start
  std::string Token;       // control token, 64 hex digits, new at every start
  std::string Port;
  int PID = 0;
  std::string Version;
  TimePoint StartedAt{};
  std::string ConfigDir;
  std::string Executable;
  // Filled from a probe's answer, never written.
  std::optional<std::vector<httpapi::BotConnectionStatus>> Bots;
};

// A record of this process for the bound port and the configuration file's
// directory, with a new instance id and control token.
Result<RuntimeRecord> NewRuntimeRecord(const std::string& port, const std::string& config_dir);

std::string RuntimeRecordPath(const std::string& data_root, const std::string& port);
std::string RuntimeRecordText(const RuntimeRecord& record);
Result<RuntimeRecord> ParseRuntimeRecord(const std::string& text);
Result<RuntimeRecord> ReadRuntimeRecord(const std::string& path);

Error RegisterRuntimeRecord(const std::string& data_root, const RuntimeRecord& record);
// Removes the file only while it still holds this record's instance id, so a
// newer instance on the same port keeps its record. Failures are ignored.
void UnregisterRuntimeRecord(const std::string& data_root, const RuntimeRecord& record);

// The record files of the registry (run/service-*.json), in no fixed order.
std::vector<std::string> RuntimeRecordFiles(const std::string& data_root);

}  // namespace kivo::app
