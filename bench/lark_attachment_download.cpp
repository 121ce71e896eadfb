// A chat attachment streamed from the fake platform on loopback into a new
// file of the session's upload folder (median of 7 runs per size), beside the
// same body fetched into memory by the service's plain HTTP client as a
// baseline: the streaming write should cost little over the transfer itself.
// Then, over the long connection into real shells: how long a text in one
// chat takes to reach its terminal while 17 other chats' files download
// slowly (each answered after 5 s), beside the same text with nothing else
// under way. Downloads must not hold up other chats' messages.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_chat_frames.h"
#include "bench_loopback.h"
#include "common/http_client.h"
#include "common/json.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/attachment_download.h"
#include "lark/frame.h"
#include "lark/message_registry.h"
#include "lark/message_router.h"
#include "lark/open_platform_client.h"
#include "lark/reply_bridge.h"
#include "session/manager.h"
#include "session/shell_launcher.h"

using namespace kivo;
using namespace std::chrono_literals;

namespace {


// Milliseconds from a text's frame to its marker on the terminal (at most 120 s).
double textDelay(fakes::FakeLarkPlatform& fake, uint64_t seq, const std::shared_ptr<session::RuntimeSession>& rt,
                 const std::string& marker) {
  // Looks at the terminal about once a millisecond, so a result can be late by roughly that much.
  // A marker that never shows gives about 120000 instead of an error. Each call needs a marker of
  // its own, since one left in the output by an earlier call would end the loop at once.
  const auto t0 = bench::Clock::now();
  // The colon is the shell's no-op command: it ignores its arguments and prints nothing. The
  // marker therefore shows up as the echoed input line, and no program's run time is added.
  fake.SendBinary(bench::ChatMessageFrame(seq, "oc_text", "text", Json{{"text", ": " + marker}}));
  while (rt->OutputSnapshot().find(marker) == std::string::npos && bench::Clock::now() - t0 < 120s) {
    std::this_thread::sleep_for(1ms);
  }
  return bench::Ms(bench::Clock::now() - t0);
}

// Measures the same text twice over one connection, first with nothing else going on and then with
// the file messages sent ahead of it. Each chat is bound to its own session with its own shell.
// Returns 1 if the connection does not come up within 20 s.
int slowDownloads() {
  // The process id in the name keeps two runs at the same time from sharing a folder.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("kivo-bench-slow-downloads-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  fakes::FakeLarkPlatform fake;
  fake.SetHandler("GET /open-apis/im/v1/messages/:message_id/resources/:file_key", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply(200, "slow file", {{"Content-Type", "application/octet-stream"}}, 5000ms);
  });
  auto shell = std::make_shared<session::ShellLauncher>();
  shell->Command = "/bin/bash";
  // Skips bash's startup files, so the user's own prompt and settings cannot change the output or
  // slow the shell's start.
  shell->Args = {"--norc", "--noprofile", "-i"};
  shell->Dir = dir;
  session::ManagerOptions o;
  o.IsolatedMessageRegistry = std::make_shared<lark::LarkMessageRegistry>();
  o.SubmitEnterDelay = 0ms;
  auto manager = session::NewManager(nullptr, shell, o);
  lark::LarkReplyBridgeOptions bo;
  bo.BaseURL = fake.BaseURL();
  auto bridge = std::make_shared<lark::LarkReplyBridge>("cli_bench", "secret", manager, dir + "/uploads", bo);
  auto router = std::make_shared<lark::LarkMessageRouter>(bridge, manager);
  // Handlers and hooks are in place before the connection thread starts, so the first frame to
  // arrive already finds them.
  bridge->Connection().SetEventHandlers(router->EventHandlers());
  router->InstallManagerHooks();
  std::thread connection([&] { (void)bridge->Start(Context::Background()); });
  if (!fake.WaitForConnections(1, 20s)) {
    std::fprintf(stderr, "no long connection\n");
    return 1;
  }
  constexpr int kDownloading = 17;
  std::shared_ptr<session::RuntimeSession> textSession;
  // Runs one step past the file chats: 0 to 16 become oc_file_0 to oc_file_16, and 17 becomes
  // oc_text, the only session whose runtime is kept for reading.
  for (int i = 0; i <= kDownloading; ++i) {
    const std::string chat = i == kDownloading ? "oc_text" : "oc_file_" + std::to_string(i);
    auto made = manager->CreateSession(Context::Background(), "bench-" + std::to_string(i));
    (void)manager->BindLarkChat(Context::Background(), made.session.ID, chat);
    if (i == kDownloading) textSession = manager->GetRuntime(made.session.ID);
  }
  // Raised before each use, so every frame has its own number: 1 for the idle text, 2 to 18 for
  // the files, 19 for the busy text.
  uint64_t seq = 0;
  const double idle = textDelay(fake, ++seq, textSession, "idle1x");
  for (int i = 0; i < kDownloading; ++i) {
    fake.SendBinary(bench::ChatMessageFrame(++seq, "oc_file_" + std::to_string(i), "file",
                                     Json{{"file_key", "file_" + std::to_string(i)}, {"file_name", "f.bin"}}));
  }
  (void)fake.WaitForRequests("GET /open-apis/im/v1/messages/:message_id/resources/:file_key", 1, 10s);
  // Sent once a first download request has reached the fake, or after 10 s without one. If the
  // text had to wait behind all 17 downloads in a row, it would take about 85 s, still under
  // textDelay's limit, so the delay would show in full.
  const double busy = textDelay(fake, ++seq, textSession, "busy1x");
  std::printf("text to its terminal: %.1f ms alone, %.1f ms while %d chats' files download (5 s each)\n", idle, busy,
              kDownloading);
  // The connection is stopped before the join, which waits for Start to return. The folder goes
  // last, as the shells have it as their working directory until the manager shuts down.
  bridge->Connection().Stop();
  connection.join();
  manager->Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  bench::BypassProxyForLoopback();
  fakes::FakeLarkPlatform fake;
  const std::string root = (std::filesystem::temp_directory_path() / "kivo-bench-attachments").string();
  // The folder name is fixed, so files left by an earlier run are cleared first.
  std::filesystem::remove_all(root);
  auto token = lark::FetchTenantAccessToken(Context::Background(), fake.BaseURL(), "cli_bench", "s", {});
  if (!token) {
    std::fprintf(stderr, "token: %s\n", token.error().message().c_str());
    return 1;
  }
  std::printf("%-10s %14s %14s %12s\n", "size", "download ms", "baseline ms", "MiB/s");
  for (size_t mib : {1, 8, 32, 99}) {
    // Shifting by 20 turns MiB into bytes: 1 gives 1048576 and 99 gives 103809024.
    const std::string body(mib << 20, 'z');
    std::vector<double> stream, plain;
    for (int i = 0; i < 7; ++i) {
      // Two equal replies per run, one for the streamed download and one for the baseline that
      // follows it.
      fake.Script("GET /open-apis/im/v1/messages/:message_id/resources/:file_key",
                  {{200, body, {{"Content-Type", "application/octet-stream"}}},
                   {200, body, {{"Content-Type", "application/octet-stream"}}}});
      lark::LarkResourceDownload d;
      d.BaseURL = fake.BaseURL();
      d.AccessToken = *token;
      d.MessageID = "om_bench";
      d.Ref = {"file", "file_bench", "bench.bin", "", false};
      d.UploadsDir = root;
      d.SessionID = "sess-1";
      auto t0 = bench::Clock::now();
      auto got = lark::DownloadLarkResource(Context::Background(), d);
      auto t1 = bench::Clock::now();
      if (!got) {
        std::fprintf(stderr, "download: %s\n", got.error().message().c_str());
        return 1;
      }
      HttpRequest req;
      req.method = "GET";
      req.url = fake.BaseURL() + "/open-apis/im/v1/messages/om_bench/resources/file_bench?type=file";
      req.headers = {{"Authorization", "Bearer " + *token}};
      req.timeout = std::chrono::minutes(5);
      auto t2 = bench::Clock::now();
      auto resp = HttpDo(req);
      auto t3 = bench::Clock::now();
      // Comparing the sizes also catches a short body or an error reply, which would otherwise
      // pass as a very fast baseline.
      if (!resp || resp->body.size() != body.size()) {
        std::fprintf(stderr, "baseline failed\n");
        return 1;
      }
      stream.push_back(bench::Ms(t1 - t0));
      plain.push_back(bench::Ms(t3 - t2));
      // Removed after both timings, so the files of seven runs do not pile up and the cost of
      // deleting is not measured.
      std::filesystem::remove(got->Path);
    }
    // The rate comes from the streamed median alone: 32 MiB in 40 ms would print as 800 MiB/s.
    const double ms = bench::Median(stream);
    std::printf("%-10s %14.2f %14.2f %12.1f\n", (std::to_string(mib) + " MiB").c_str(), ms, bench::Median(plain),
                static_cast<double>(mib) / (ms / 1000.0));
  }
  std::filesystem::remove_all(root);
  return slowDownloads();
}
