/*
 * Carries out status, stop and restart on the services found in the instance registry.
 * HandleServiceCommand lists the active records first; status prints them all, while stop and
 * restart need a single target. With several records, the port in the data root's configuration
 * picks the target through SelectRuntimeRecords, and without a match nothing is stopped. A restart
 * is a stop followed by a start, and the start is not tried when the stop fails.
 */
#include "app/service_commands.h"

#include <ostream>

#include "app/autostart.h"
#include "app/config.h"
#include "app/config_file.h"
#include "app/paths.h"
#include "app/tab_table.h"
#include "common/atomic_file.h"
#include "common/strings.h"

namespace kivo::app {
namespace {

constexpr const char* kNoService = "当前没有运行中的 Kivo 服务。";
constexpr const char* kLegacyServices = "检测到旧版多服务，请先确认主服务配置并迁移数据";

// Every run of white space as one blank, the ends trimmed.
std::string OneLine(const std::string& text) {
  // White space is only remembered, and written as one blank when another character follows, so
  // none is left at either end: " a \n b " becomes "a b". A tab or line break in a bot's name
  // would otherwise upset the status lines.
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The port of the configuration file that belongs to the data root itself.
std::string ConfiguredPort(const std::string& data_root, const EnvLookup& env) {
  const std::string path = ConfigPathForDataDir("", data_root, env);
  auto loaded = LoadConfig(path, env);
  if (loaded) return loaded->Effective.Port;
  // No configuration file means that the default port applies. Any other load error gives an empty
  // port, so SelectRuntimeRecords refuses instead of guessing a service to stop.
  if (IsNotFound(loaded.error())) return DefaultConfig().Port;
  return std::string();
}

}  // namespace

std::string FormatUptime(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < 60s) {
    // A start time ahead of the clock gives a negative duration, shown as "0s".
    const auto s = duration_cast<seconds>(d).count();
    return std::to_string(s < 0 ? 0 : s) + "s";
  }
  if (d < 1h) return std::to_string(duration_cast<minutes>(d).count()) + "m";
  const auto h = duration_cast<hours>(d).count();
  // 11100 seconds are 185 minutes: h is 3, m is 185 % 60 = 5, and the padding makes it "3h05m".
  const auto m = duration_cast<minutes>(d).count() % 60;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(m));
  return std::to_string(h) + "h" + buf + "m";
}

Result<RuntimeRecord> SelectRuntimeRecords(const std::vector<RuntimeRecord>& records,
                                           const std::string& configured_port) {
  const std::string port = TrimASCIISpace(configured_port);
  // Stays 0 for text that is no number or is too long, which the range check below then turns
  // away. The length limit also keeps std::stoi from overflowing.
  int n = 0;
  if (IsASCIIDigits(port) && port.size() <= 5) {
    n = std::stoi(port);
  }
  if (n >= 1 && n <= 65535) {
    for (const RuntimeRecord& r : records) {
      // Ports are compared as text, so the record must spell the port just as the configuration
      // does, apart from blanks around it.
      if (r.Port == port) return r;
    }
  }
  return Error::New(kLegacyServices);
}

void PrintRuntimeStatus(std::ostream& out, const std::vector<RuntimeRecord>& records,
                        const std::string& autostart_port, TimePoint now) {
  if (records.empty()) {
    out << kNoService << "\n";
    return;
  }
  // Heading and rows are tab-separated and aligned together, so every row needs the same five
  // cells in this order.
  std::vector<std::string> lines = {"PORT\tPID\tVERSION\tUPTIME\tAUTO START"};
  for (const RuntimeRecord& r : records) {
    lines.push_back(r.Port + "\t" + std::to_string(r.PID) + "\t" + r.Version + "\t" +
                    FormatUptime(now - r.StartedAt) + "\t" + (r.Port == autostart_port ? "yes" : "no"));
  }
  out << AlignTabColumns(lines);
  for (const RuntimeRecord& r : records) {
    out << "\n飞书连接（端口 " << r.Port << "）：\n";
    // An unset list means that the service's answer had no connection states, which is different
    // from a service that has no bots.
    if (!r.Bots) {
      out << "当前服务版本未提供连接状态。\n";
    } else if (r.Bots->empty()) {
      out << "未配置机器人。\n";
    } else {
      for (const auto& b : *r.Bots) out << b.ID << "\t" << OneLine(b.Name) << "\t" << b.Status << "\n";
    }
  }
  out.flush();
}

Error HandleServiceCommand(const std::vector<std::string>& args, std::ostream& out, const std::string& data_root,
                           const ServiceCommandDeps& deps) {
  const std::string& command = args.front();
  // Extra words are refused before the registry is looked at, so a command with a port never acts
  // on some other service.
  if (args.size() > 1) return Error::New("用法：kivo " + command + "（操作 Kivo 服务，不再接受端口或 all）");
  auto records = ListActiveRuntimeRecords(data_root, deps.waits);
  if (!records) return records.error();

  if (command == "status") {
    auto manifest = LoadAutoStartManifest(data_root);
    // Without a readable manifest the port is empty, and a record that has a port shows "no".
    PrintRuntimeStatus(out, *records, manifest ? manifest->Port : std::string());
    return Error();
  }
  if (records->empty()) {
    out << kNoService << "\n";
    out.flush();
    return Error();
  }
  // A copy of the record, so the restart below still has its details after the service has
  // stopped.
  RuntimeRecord target = records->front();
  if (records->size() > 1) {
    auto selected = SelectRuntimeRecords(*records, ConfiguredPort(data_root, deps.env));
    if (!selected) return selected.error();
    target = *selected;
    // Flushed before the stop begins, so the user learns first which service is affected.
    out << "检测到旧版多服务，本次仅操作主服务（端口 " << target.Port << "）。\n";
    out.flush();
  }
  // An error here returns before the restart, so no second instance is started beside one that may
  // still be running.
  if (Error err = StopRuntime(target, deps.waits)) return err;
  if (command == "restart") {
    if (Error err = RestartRuntime(data_root, target, deps.start, deps.waits)) return err;
    out << "Kivo 服务已重启。\n";
  } else {
    out << "Kivo 服务已停止。\n";
  }
  out.flush();
  return Error();
}

}  // namespace kivo::app
