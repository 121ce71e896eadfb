// Chat messages into terminals on loopback: the time from an event frame at
// the fake platform to its text on the session's terminal (p50, p99 over 500
// messages, one at a time, shown by the shell's echo), and messages per second
// through intake and routing into 20 sessions at once (until every frame is
// answered, which happens after its text was typed).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_chat_frames.h"
#include "common/json.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/frame.h"
#include "lark/message_registry.h"
#include "lark/message_router.h"
#include "lark/reply_bridge.h"
#include "session/manager.h"
#include "session/shell_launcher.h"

using namespace std::chrono_literals;
using namespace kivo;
using namespace kivo::lark;

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}


size_t repliesSoFar(const fakes::FakeLarkPlatform& fake) {
  size_t n = 0;
  for (const auto& m : fake.ClientMessages()) {
    auto f = DecodeFrame(m.Data);
    if (m.Binary && f.ok() && f->Method == kFrameMethodData) ++n;
  }
  return n;
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("kivo-bench-intake-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  fakes::FakeLarkPlatform fake;
  auto shell = std::make_shared<session::ShellLauncher>();
  shell->Command = "/bin/bash";
  shell->Args = {"--norc", "--noprofile", "-i"};
  shell->Dir = dir;
  session::ManagerOptions o;
  o.IsolatedMessageRegistry = std::make_shared<LarkMessageRegistry>();
  o.SubmitEnterDelay = 0ms;
  auto manager = session::NewManager(nullptr, shell, o);
  LarkReplyBridgeOptions bo;
  bo.BaseURL = fake.BaseURL();
  bo.Workers = 32;
  auto bridge = std::make_shared<LarkReplyBridge>("cli_bench", "secret", manager, dir, bo);
  auto router = std::make_shared<LarkMessageRouter>(bridge, manager);
  bridge->Connection().SetEventHandlers(router->EventHandlers());
  router->InstallManagerHooks();
  std::thread connection([&] { (void)bridge->Start(Context::Background()); });
  if (!fake.WaitForConnections(1, 20s)) {
    std::fprintf(stderr, "no long connection\n");
    return 1;
  }

  constexpr int kSessions = 20;
  std::vector<std::shared_ptr<session::RuntimeSession>> runtimes;
  for (int i = 0; i < kSessions; ++i) {
    auto made = manager->CreateSession(Context::Background(), "bench-" + std::to_string(i));
    (void)manager->BindLarkChat(Context::Background(), made.session.ID, "oc_bench_" + std::to_string(i));
    runtimes.push_back(manager->GetRuntime(made.session.ID));
  }

  // One message at a time into one session. No viewer is subscribed (a
  // viewer would be asked for the screen before each Enter); the output is
  // read as it grows.
  uint64_t seq = 0;
  std::vector<double> latencies;
  constexpr int kMessages = 500;
  for (int i = 0; i < kMessages; ++i) {
    const std::string marker = "m" + std::to_string(i) + "x";
    const auto t0 = Clock::now();
    fake.SendBinary(bench::ChatMessageFrame(++seq, "oc_bench_0", "text", Json{{"text", ": " + marker}}));
    while (runtimes[0]->OutputSnapshot().find(marker) == std::string::npos && Clock::now() - t0 < 10s) {
      std::this_thread::sleep_for(20us);
    }
    latencies.push_back(Micros(Clock::now() - t0).count());
  }
  std::printf("event frame to text on the terminal, %d messages: p50 %.0f us  p99 %.0f us\n", kMessages,
              percentile(latencies, 0.5), percentile(latencies, 0.99));

  // Many messages into 20 sessions at once.
  constexpr int kPerSession = 50;
  const size_t before = repliesSoFar(fake);
  const auto t0 = Clock::now();
  for (int n = 0; n < kPerSession; ++n) {
    for (int s = 0; s < kSessions; ++s) {
      fake.SendBinary(bench::ChatMessageFrame(++seq, "oc_bench_" + std::to_string(s), "text", Json{{"text", ": x"}}));
    }
  }
  const size_t want = before + kSessions * kPerSession;
  while (repliesSoFar(fake) < want && Clock::now() - t0 < 300s) std::this_thread::sleep_for(5ms);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("intake and routing into %d sessions at once: %d messages in %.2f s, %.0f messages/s\n", kSessions,
              kSessions * kPerSession, secs, kSessions * kPerSession / secs);

  bridge->Connection().Stop();
  connection.join();
  manager->Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
