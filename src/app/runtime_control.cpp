/*
 * Works on running services through their record files under the data root, a probe of each port
 * and HTTP requests to the local host. Listing also tidies up: it deletes the records it rules out
 * while it collects the others. Stopping and restarting are separate steps, and the caller keeps
 * the same record for both: its token authorises the stop, its executable, port and configuration
 * directory make up the new command, and its instance id tells the old service from its successor.
 * Nothing is kept in memory between calls.
 */
#include "app/runtime_control.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <thread>

#include "app/runtime_probe.h"
#include "common/http_client.h"
#include "common/http_status_text.h"
#include "common/process.h"
#include "common/strings.h"

namespace kivo::app {
namespace {

int PortNumber(const std::string& port) {
  // At most nine digits keep std::stoi within an int: 999999999 still fits, while a longer text
  // sorts as 0 instead of throwing.
  if (!IsASCIIDigits(port) || port.size() > 9) return 0;
  return std::stoi(port);
}

bool ServiceGone(const RuntimeRecord& r, std::chrono::milliseconds timeout) {
  // The process is checked first, so the port is tried only when the process does not count as
  // gone.
  return ProcessGone(r.PID) || PortRefusesConnection(r.Port, timeout);
}

}  // namespace

Result<std::vector<RuntimeRecord>> ListActiveRuntimeRecords(const std::string& data_root,
                                                            const RuntimeWaits& waits) {
  std::vector<RuntimeRecord> kept;
  for (const std::string& path : RuntimeRecordFiles(data_root)) {
    std::error_code ec;
    auto record = ReadRuntimeRecord(path);
    if (!record || record->Port.empty()) {
      // A failed delete is ignored through ec; the record is left out of the result all the same.
      std::filesystem::remove(path, ec);
      continue;
    }
    Error probe = ProbeRuntime(*record, waits.listProbe);
    if (!probe) {
      kept.push_back(std::move(*record));
      continue;
    }
    // Another answer than this instance's means the port is someone else's now.
    const bool answered_otherwise = probe.message().rfind("runtime ", 0) == 0;
    if (answered_otherwise || ServiceGone(*record, waits.listProbe)) {
      std::filesystem::remove(path, ec);
      continue;
    }
    kept.push_back(std::move(*record));
  }
  // Compared as numbers, since as text "10000" would come before "8080"; equal ports keep the
  // order in which their files were read.
  std::stable_sort(kept.begin(), kept.end(), [](const RuntimeRecord& a, const RuntimeRecord& b) {
    return PortNumber(a.Port) < PortNumber(b.Port);
  });
  return kept;
}

Error StopRuntime(const RuntimeRecord& record, const RuntimeWaits& waits) {
  // Taken before the stop is asked for: the process the record names is the
  // one waited for. The port closes a moment before the process has ended, so
  // only where the process cannot be seen from here does the port decide.
  ProcessWatch process(record.PID);
  HttpRequest req;
  req.method = "DELETE";
  req.url = "http://127.0.0.1:" + record.Port + "/api/runtime";
  req.headers = {{"X-Kivo-Control-Token", record.Token}};
  req.timeout = waits.stopRequest;
  auto resp = HttpDo(req);
  if (!resp) return resp.error();
  if (resp->status != 200) {
    return Error::New("停止端口 " + record.Port + " 失败：" + HttpStatusText(resp->status));
  }
  if (process.Watching()) {
    if (process.WaitForEnd(waits.stopLimit)) return Error();
  } else {
    const auto deadline = std::chrono::steady_clock::now() + waits.stopLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The deadline is checked only before each pause, so the last round may end a little after
      // stopLimit.
      std::this_thread::sleep_for(waits.pollEvery);
      if (PortRefusesConnection(record.Port, waits.pollProbe)) return Error();
    }
  }
  return Error::New("端口 " + record.Port + " 的 Kivo 未在 5 秒内退出");
}

ProcessCommand RuntimeProcessCommand(const RuntimeRecord& record) {
  ProcessCommand cmd;
  cmd.argv = {record.Executable, "--port", record.Port, "--config-dir", record.ConfigDir};
  for (std::string& entry : CurrentEnvironment()) {
    // The whole name is compared, so LARK_APP_ID=x is dropped but LARK_APP_ID_2=x stays. It is
    // copied out before the entry is moved from.
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "LARK_APP_ID" || name == "LARK_APP_SECRET" || name == "LARK_NOTIFY_RECEIVE_ID") continue;
    cmd.env.push_back(std::move(entry));
  }
  return cmd;
}

Error StartRuntimeProcess(const RuntimeRecord& record) {
  ProcessCommand cmd = RuntimeProcessCommand(record);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group with the child's own process id; it takes effect only with the flag
  // set below.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // These pointers lead into cmd's strings, so cmd must stay unchanged until the spawn returns.
  std::vector<char*> argv, envp;
  for (auto& a : cmd.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : cmd.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Error::New("fork/exec " + cmd.argv[0] + ": " + std::strerror(rc));
  return Error();
}

Error RestartRuntime(const std::string& data_root, const RuntimeRecord& record, const RuntimeStarter& start,
                     const RuntimeWaits& waits) {
  if (Error err = start(record)) return err;
  const auto deadline = std::chrono::steady_clock::now() + waits.restartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(waits.pollEvery);
    auto next = ReadRuntimeRecord(RuntimeRecordPath(data_root, record.Port));
    // The old instance's record may still be on disk, and the new one may not be there yet: both
    // mean another round, not a failure.
    if (!next || next->InstanceID == record.InstanceID) continue;
    if (!ProbeRuntime(*next, waits.pollProbe)) return Error();
  }
  return Error::New("端口 " + record.Port + " 的 Kivo 未在 30 秒内重新启动");
}

}  // namespace kivo::app
