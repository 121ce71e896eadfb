// Resident memory that each further bot adds to the service: its store,
// Manager, message registry, renderer manager, front and reply bridge, the
// bridge's long connection open to the fake platform and the bot idle.
//
//   bench_bot_memory [bots=10]

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/bot_service.h"
#include "app/config_agents.h"
#include "app/config_file.h"
#include "app/service_lark_bridge.h"
#include "bench_loopback.h"
#include "fakes/lark/fake_lark_platform.h"
#include "httpapi/server.h"
#include "store/sqlite_store.h"

using namespace kivo;

namespace {

// Reads the number after the "VmRSS:" label, six characters long; atol skips the blanks before the
// digits and stops at the unit, so "VmRSS:   51234 kB" gives 51234. Returns 0 when the line is not
// found.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

// The service's parts and the fake platform run in this one process, so the fake's own memory for
// each connection is part of the growth as well.
int main(int argc, char** argv) {
  const int bots = argc > 1 ? std::atoi(argv[1]) : 10;
  bench::BypassProxyForLoopback();
  fakes::FakeLarkPlatform fake;
  ::setenv("KIVO_LARK_OPEN_BASE_URL", fake.BaseURL().c_str(), 1);

  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-bench-bots-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  const std::string path = dir + "/config.local.json";
  app::Config c = app::DefaultConfig();
  app::MigrateAgentDefinitions(c);
  c.DefaultAgentID = "codex";
  // The configuration starts with an empty list, so the bots measured are the ones saved in the
  // loop below.
  c.Bots = std::vector<app::BotConfig>{};
  if (Error err = app::WriteConfigFile(path, c)) return std::fprintf(stderr, "%s\n", err.message().c_str()), 1;
  auto loaded = app::LoadConfig(path, [](const std::string&) { return std::string(); });
  if (!loaded) return std::fprintf(stderr, "%s\n", loaded.error().message().c_str()), 1;

  auto opened = store::SQLite::Open(dir + "/kivo.db");
  if (!opened) return 1;
  // Shared, because the session manager and the bot service both hold this store.
  std::shared_ptr<store::SQLite> db(std::move(*opened));
  auto manager = session::NewManager(db, nullptr);
  app::RuntimeApplyDeps deps;
  // Lists the configured agents as they are, without looking for their commands, so the result
  // does not depend on what is installed on the machine.
  deps.detect_agents = [](const std::vector<app::AgentConfig>& agents) {
    std::vector<app::AgentOption> out;
    for (const auto& a : agents) out.push_back({a.ID, a.Name, a.Kind, a.Command});
    return out;
  };
  auto settings = std::make_shared<app::AppConfigService>(path, *loaded, manager, nullptr, deps);
  auto front = httpapi::NewServer(manager, dir + "/data/uploads", settings);
  if (!front) return 1;

  app::BotServiceDeps d;
  d.settings = settings;
  d.mainServer = *front;
  d.dataDir = dir;
  d.defaultStore = db;
  // The real bridge is used here, since its long connection is part of what is measured. The
  // connection test below is replaced by one that reports success at once.
  d.newReplyBridge = app::NewLarkReplyBridge;
  d.test = [](const httpapi::RuntimeConfig&) { return httpapi::LarkConfigTestResult{true, {}}; };
  auto service = std::make_shared<app::AppBotService>(std::move(d));
  if (Error err = service->Start()) return std::fprintf(stderr, "%s\n", err.message().c_str()), 1;

  // Taken after the service has started, so what it needs without further bots is not charged to
  // them.
  const long base = ResidentKiB();
  long previous = base;
  // Counts from 1 because i is also the number of connections the fake must have seen by then: bot
  // 3 is measured only once three are open. One that stays away for 20 seconds ends the benchmark.
  for (int i = 1; i <= bots; ++i) {
    httpapi::BotConfig b;
    b.Name = "Bot " + std::to_string(i);
    b.AppID = "cli_bench" + std::to_string(i);
    b.AppSecret = "secret";
    b.ReceiveID = "ou_bench";
    b.DefaultAgentID = "codex";
    auto saved = service->SaveBot(Context::Background(), b);
    if (!saved) return std::fprintf(stderr, "save: %s\n", saved.error().message().c_str()), 1;
    if (!fake.WaitForConnections(i, std::chrono::seconds(20))) return std::fprintf(stderr, "no connection\n"), 1;
    // Let the new bot settle into idle before reading the figure.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long now = ResidentKiB();
    std::printf("bot %2d connected: RSS %ld KiB (+%ld KiB)\n", i, now, now - previous);
    previous = now;
  }
  // The mean of all steps: from 40000 KiB to 45000 KiB with 10 bots is 500 KiB each. What the
  // first bot loads once for all is spread over them, so the lines above show the steadier growth
  // of the later ones.
  std::printf("resident memory added per further bot (idle, bridge connected): %.0f KiB on average over %d bots\n",
              static_cast<double>(previous - base) / bots, bots);
  // The bots' bridges are closed while the manager they work with is still running, and the
  // directory goes last, after both have stopped.
  service->Close();
  manager->Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
