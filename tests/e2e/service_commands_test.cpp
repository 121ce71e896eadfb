// `kivo status`, `kivo stop` and `kivo restart` against the real executable:
// the instance record in run/, the control route, and records of services that
// are gone or only slow.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "e2e_client.h"
#include "fakes/lark/fake_lark_platform.h"
#include "kivo_process.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

std::string RecordPath(const Sandbox& box, uint16_t port) {
  return box.kivo_home() + "/run/service-" + std::to_string(port) + ".json";
}

Json ReadJson(const std::string& path) {
  auto j = JsonParse(ReadText(path));
  EXPECT_TRUE(j.ok()) << path;
  return j.ok() ? *j : Json::object();
}

// The port is bound a moment before the record is written.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(25ms);
  return std::filesystem::exists(path);
}

bool PortAnswers(uint16_t port) { return Http(port, "GET", "/api/runtime").error.empty(); }

// The restarted service is no child of the test: it is ended through its pid.
struct KillOnExit {
  int pid = 0;
  ~KillOnExit() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

// Whether a process that is not our child has ended: no process has its id, or
// the one there has ended and waits for its parent to reap it.
bool ProcessEnded(int pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

std::string EnvironOf(int pid) {
  std::string text = ReadText("/proc/" + std::to_string(pid) + "/environ");
  for (char& c : text) {
    if (c == '\0') c = '\n';
  }
  return "\n" + text;
}

TEST(ServiceCommandsTest, StatusStopAndRestartDriveTheRegisteredService) {
  Sandbox box;
  const uint16_t port = FreePort();
  auto service = std::make_unique<KivoProcess>(box, std::vector<std::string>{"--port", std::to_string(port), "--no-open"});
  ASSERT_TRUE(service->WaitUntilAnswers(port)) << service->Stderr();
  const std::string record_path = RecordPath(box, port);
  ASSERT_TRUE(WaitForFile(record_path));
  EXPECT_EQ(ModeOf(record_path), 0600u);
  const Json record = ReadJson(record_path);
  EXPECT_EQ(record["port"], std::to_string(port));
  EXPECT_EQ(record["pid"], service->pid());
  EXPECT_EQ(record["version"], "0.2.128");
  EXPECT_TRUE(std::regex_match(record["instance_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(record["token"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(record["executable"], std::filesystem::canonical(KivoExecutable()).string());
  EXPECT_EQ(record["config_dir"], box.kivo_home() + "/instances/" + std::to_string(port) + "/conf");

  // Autostart is on by default: the unit is written, reloaded and enabled, and
  // status marks this instance.
  ASSERT_TRUE(WaitForFile(box.kivo_home() + "/run/autostart.json"));
  EXPECT_EQ(ReadText(box.systemctl_log()), "--user daemon-reload\n--user enable kivo.service\n");
  const std::string unit = ReadText(box.home() + "/.config/systemd/user/kivo.service");
  EXPECT_NE(unit.find("ExecStart=\"" + record["executable"].get<std::string>() + "\" \"--port\" \"" +
                      std::to_string(port) + "\" \"--config-dir\" \"" + record["config_dir"].get<std::string>() +
                      "\"\n"),
            std::string::npos)
      << unit;

  Finished status = RunKivo(box, {"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  const std::string p = std::to_string(port);
  const std::string pid = std::to_string(service->pid());
  const std::string want_head = "PORT" + std::string(p.size() - 4 + 2, ' ') + "PID" +
                                std::string(std::max<size_t>(pid.size(), 3) - 3 + 2, ' ') +
                                "VERSION  UPTIME  AUTO START\n";
  EXPECT_EQ(status.out.rfind(want_head, 0), 0u) << status.out;
  EXPECT_TRUE(std::regex_search(status.out, std::regex(p + " +" + pid + " +0\\.2\\.128 +[0-9]+s +yes\n")))
      << status.out;
  EXPECT_NE(status.out.find("\n飞书连接（端口 " + p + "）：\n"), std::string::npos) << status.out;

  // Arguments after the command word are refused before anything is touched.
  for (const char* word : {"stop", "status", "restart"}) {
    Finished refused = RunKivo(box, {word, "8080"});
    EXPECT_EQ(refused.status, 1) << word;
    EXPECT_NE(refused.err.find(std::string("用法：kivo ") + word + "（操作 Kivo 服务，不再接受端口或 all）"),
              std::string::npos)
        << refused.err;
  }
  EXPECT_TRUE(PortAnswers(port));

  // Restart: a new process with a new instance id, without the shell's Feishu secrets.
  Finished restarted = RunKivo(box, {"restart"}, {{"LARK_APP_ID", "cli_from_shell"},
                                                  {"LARK_APP_SECRET", "secret_from_shell"},
                                                  {"KIVO_NO_OPEN", "1"},
                                                  {"KIVO_RESTART_MARK", "kept"}});
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "Kivo 服务已重启。\n");
  EXPECT_TRUE(service->Ended()) << "the new service starts only after the old one has ended";
  EXPECT_EQ(service->Wait(), 0) << "the old service ended cleanly";
  const Json next = ReadJson(record_path);
  KillOnExit guard{next["pid"].get<int>()};
  EXPECT_NE(next["instance_id"], record["instance_id"]);
  EXPECT_NE(next["token"], record["token"]);
  EXPECT_NE(next["pid"], record["pid"]);
  EXPECT_TRUE(PortAnswers(port));
  const std::string environ = EnvironOf(guard.pid);
  EXPECT_NE(environ.find("\nKIVO_RESTART_MARK=kept\n"), std::string::npos);
  EXPECT_EQ(environ.find("\nLARK_APP_ID="), std::string::npos);
  EXPECT_EQ(environ.find("\nLARK_APP_SECRET="), std::string::npos);

  // Stop: the service goes, and so does its record.
  Finished stopped = RunKivo(box, {"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Kivo 服务已停止。\n");
  EXPECT_TRUE(ProcessEnded(guard.pid)) << "the stop returns once the process has ended";
  EXPECT_FALSE(PortAnswers(port));
  EXPECT_FALSE(std::filesystem::exists(record_path));

  for (const char* word : {"status", "stop", "restart"}) {
    Finished none = RunKivo(box, {word});
    EXPECT_EQ(none.status, 0) << word << none.err;
    EXPECT_EQ(none.out, "当前没有运行中的 Kivo 服务。\n") << word;
  }
  EXPECT_FALSE(PortAnswers(port)) << "a restart with no service starts nothing";
}

// A service that takes its time to end after its port closed (a shell that
// ignores the hang-up holds it for a few seconds): the stop returns only once
// the process has ended.
TEST(ServiceCommandsTest, AStopWaitsForAServiceThatIsSlowToEnd) {
  const char kPassword[] = "correct horse 42";
  Sandbox box;
  const uint16_t port = FreePort();
  KivoProcess service(box, {"--port", std::to_string(port), "--no-open"}, WithFakeCodex(box));
  ASSERT_TRUE(service.WaitUntilAnswers(port)) << service.Stderr();
  ASSERT_TRUE(WaitForFile(RecordPath(box, port)));
  Reply setup = Http(port, "POST", "/api/settings/security/setup",
                     JsonDump(Json{{"password", kPassword}, {"confirm_password", kPassword}}));
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string cookie = CookieOf(setup);
  Reply created = Http(port, "POST", "/api/sessions", JsonDump(Json{{"name", "slow"}}), {{"Cookie", cookie}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = ParseJson(created.body)["id"].get<std::string>();
  {
    WebSocket ws(port, "/api/sessions/" + id + "/ws", cookie);
    ASSERT_TRUE(ws.ok()) << ws.error();
    std::string output;
    ASSERT_TRUE(ws.ReadOutputUntil("fake-codex-started", output)) << output;
    ASSERT_TRUE(ws.SendText(
        JsonDump(Json{{"type", "input"}, {"data", "trap '' HUP; sh -c 'echo job-$((40+2)); exec sleep 600'\r"}})));
    ASSERT_TRUE(ws.ReadOutputUntil("job-42", output)) << output;
  }

  Finished stopped = RunKivo(box, {"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Kivo 服务已停止。\n");
  EXPECT_TRUE(service.Ended()) << "the stop returned while the service was still ending";
  EXPECT_EQ(service.Wait(), 0) << service.Stderr();
  EXPECT_NE(service.Stderr().find("shell ignored the hang-up"), std::string::npos) << service.Stderr();
}

TEST(ServiceCommandsTest, AStaleRecordIsRemovedAndASlowServiceIsKept) {
  Sandbox box;
  // A record whose process is gone and whose port nobody listens on.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const uint16_t stale_port = FreePort();
  std::filesystem::create_directories(box.kivo_home() + "/run");
  const std::string stale = RecordPath(box, stale_port);
  {
    Json j{{"instance_id", std::string(32, 'a')}, {"token", std::string(64, 'b')},
           {"port", std::to_string(stale_port)}, {"pid", gone}, {"version", "0.2.128"},
           {"started_at", "2026-01-01T00:00:00Z"}, {"config_dir", "/nowhere"}, {"executable", "/nowhere/kivo"}};
    FILE* f = std::fopen(stale.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs((JsonDump(j) + "\n").c_str(), f);
    std::fclose(f);
  }
  const std::string broken = box.kivo_home() + "/run/service-1.json";
  {
    FILE* f = std::fopen(broken.c_str(), "w");
    std::fputs("{not json", f);
    std::fclose(f);
  }
  Finished status = RunKivo(box, {"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "当前没有运行中的 Kivo 服务。\n");
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(broken));

  // A live service that does not answer in time (stopped by SIGSTOP: the
  // system still accepts its connections) keeps its record.
  const uint16_t port = FreePort();
  KivoProcess service(box, {"--port", std::to_string(port), "--no-open"});
  ASSERT_TRUE(service.WaitUntilAnswers(port)) << service.Stderr();
  ASSERT_TRUE(WaitForFile(RecordPath(box, port)));
  ASSERT_TRUE(PortAnswers(port));
  ASSERT_TRUE(service.Signal(SIGSTOP));
  Finished slow = RunKivo(box, {"status"});
  EXPECT_EQ(slow.status, 0) << slow.err;
  EXPECT_TRUE(std::filesystem::exists(RecordPath(box, port)));
  EXPECT_NE(slow.out.find(std::to_string(port) + "  "), std::string::npos) << slow.out;
  ASSERT_TRUE(service.Signal(SIGCONT));
  EXPECT_TRUE(PortAnswers(port));
  EXPECT_TRUE(service.Signal(SIGTERM));
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(RecordPath(box, port))) << "a clean stop removes its own record";
}

}  // namespace
}  // namespace kivo::e2e

namespace kivo::e2e {
namespace {

TEST(ServiceCommandsTest, WithSeveralServicesOnlyTheConfiguredPortIsStopped) {
  Sandbox box;
  const uint16_t main_port = FreePort();
  KivoProcess main(box, {"--port", std::to_string(main_port), "--no-open"});
  ASSERT_TRUE(main.WaitUntilAnswers(main_port)) << main.Stderr();
  uint16_t other_port = FreePort();
  while (other_port == main_port) other_port = FreePort();
  KivoProcess other(box, {"--port", std::to_string(other_port), "--no-open"});
  ASSERT_TRUE(other.WaitUntilAnswers(other_port)) << other.Stderr();
  ASSERT_TRUE(WaitForFile(RecordPath(box, main_port)));
  ASSERT_TRUE(WaitForFile(RecordPath(box, other_port)));

  // The data root's own configuration names a port neither of them has.
  const std::string conf = box.kivo_home() + "/conf/config.local.json";
  std::filesystem::create_directories(box.kivo_home() + "/conf");
  auto write_port = [&](uint16_t port) {
    FILE* f = std::fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(("{\n  \"port\": \"" + std::to_string(port) + "\"\n}\n").c_str(), f);
    std::fclose(f);
  };
  write_port(1);
  Finished refused = RunKivo(box, {"stop"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("检测到旧版多服务，请先确认主服务配置并迁移数据"), std::string::npos) << refused.err;
  EXPECT_TRUE(PortAnswers(main_port));
  EXPECT_TRUE(PortAnswers(other_port));

  write_port(main_port);
  Finished stopped = RunKivo(box, {"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "检测到旧版多服务，本次仅操作主服务（端口 " + std::to_string(main_port) + "）。\nKivo 服务已停止。\n");
  EXPECT_TRUE(main.Ended()) << "the stop returns once the process has ended";
  EXPECT_EQ(main.Wait(), 0);
  EXPECT_TRUE(PortAnswers(other_port));
  EXPECT_TRUE(other.Signal(SIGTERM));
  EXPECT_EQ(other.Wait(), 0);
}

}  // namespace
}  // namespace kivo::e2e

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

// Holds the answers of a fake route until the test lets them go.
class Held {
 public:
  ~Held() { Open(); }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ServiceCommandsTest, AStopEndsTheServiceWhileItsAppNameLookupsAreUnanswered) {
  constexpr char kInfoRoute[] = "GET /open-apis/bot/v3/info";
  fakes::FakeLarkPlatform fake;
  Held lookups;  // let go before the fake ends
  fake.SetHandler(kInfoRoute, [&](const fakes::RecordedRequest&) {
    lookups.Wait();
    return fakes::FakeReply(200, R"({"code":0,"msg":"ok","bot":{"app_name":"Late"}})");
  });
  Sandbox box;
  const uint16_t port = FreePort();
  const std::string conf = box.kivo_home() + "/instances/" + std::to_string(port) + "/conf";
  std::filesystem::create_directories(conf);
  Json cfg = {{"lark_app_id", "cli_main"},
              {"lark_app_secret", "main-secret"},
              {"bots", Json::array({Json{{"id", "default"}, {"name", "Main"}, {"app_id", "cli_main"},
                                         {"app_secret", "main-secret"}},
                                    Json{{"id", "bot-0123456789abcdef01234567"}, {"name", "Second"},
                                         {"app_id", "cli_second"}, {"app_secret", "second-secret"}}})}};
  std::ofstream(conf + "/config.local.json") << JsonDump(cfg);
  KivoProcess service(box, {"--port", std::to_string(port), "--no-open"},
                      {{"KIVO_LARK_OPEN_BASE_URL", fake.BaseURL()}});
  ASSERT_TRUE(service.WaitUntilAnswers(port)) << service.Stderr();
  ASSERT_TRUE(fake.WaitForConnections(2, 20s)) << service.Stderr();
  ASSERT_TRUE(fake.WaitForRequests(kInfoRoute, 1, 20s)) << "the first bot's app name is being looked up";
  ASSERT_TRUE(WaitForFile(RecordPath(box, port)));

  Finished stopped = RunKivo(box, {"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Kivo 服务已停止。\n");
  // The lookup is still unanswered, and yet both long connections close, the
  // record goes and the process ends: the stop cancels the lookups instead of
  // waiting out their 15 s limit (the bound here only keeps a fault from
  // hanging the test).
  EXPECT_TRUE(fake.WaitForEndedConnections(2, 8s)) << "the long connections stayed open";
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(RecordPath(box, port)); }, 8s));
  EXPECT_EQ(service.Wait(), 0) << service.Stderr();
  EXPECT_EQ(fake.Requests(kInfoRoute).size(), 1u) << "no lookup starts after the stop";
}

}  // namespace
}  // namespace kivo::e2e
