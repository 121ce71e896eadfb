// Resident memory under a chat load: 10,000 chat messages through intake and
// routing into the shells of 10 chat-bound sessions (or as many as given), with a SQLite store as
// the chat journal, the card engine and the card notifier, all against the
// fake platform on loopback. Memory is sampled every 1,000 messages, then
// again once the load has stopped. The fake platform runs in a child process
// of its own, so the figures are the service side's alone.
//
//   bench_chat_memory [messages, default 10000] [chats, default 10]

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_chat_frames.h"
#include "bench_loopback.h"
#include "bench_memory_sample.h"
#include "cards/screen_card_engine.h"
#include "common/json.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/card_notifier.h"
#include "lark/frame.h"
#include "lark/message_registry.h"
#include "lark/message_router.h"
#include "lark/reply_bridge.h"
#include "session/manager.h"
#include "session/shell_launcher.h"
#include "store/sqlite_store.h"

using namespace std::chrono_literals;
using namespace kivo;
using namespace kivo::lark;

namespace {

int chats = 10;
constexpr int kStep = 1000;

std::string chatID(int i) { return "oc_mem_" + std::to_string(i); }


bool isReply(const fakes::ClientMessage& m) {
  if (!m.Binary) return false;
  auto f = DecodeFrame(m.Data);
  return f.ok() && f->Method == kFrameMethodData;
}

// The fake platform's process: prints its address, then for every "send N"
// line pushes N messages round the chats and answers "ok" once the client has
// answered every frame so far ("fail" when it has not within a minute).
int runFake(int in, int out) {
  fakes::FakeLarkPlatform fake;
  FILE* rd = ::fdopen(in, "r");
  FILE* wr = ::fdopen(out, "w");
  std::fprintf(wr, "%s\n", fake.BaseURL().c_str());
  std::fflush(wr);
  uint64_t seq = 0;
  char line[64];
  while (std::fgets(line, sizeof line, rd) != nullptr) {
    const int n = std::atoi(line + 5);
    for (int i = 0; i < n; ++i, ++seq) {
      fake.SendBinary(bench::ChatMessageFrame(seq + 1, chatID(static_cast<int>(seq % chats)), "text", Json{{"text", ": x"}}));
    }
    const bool ok = fake.WaitForClientMessages(seq, 60s, isReply).size() >= seq;
    std::fprintf(wr, ok ? "ok\n" : "fail\n");
    std::fflush(wr);
  }
  return 0;
}

using Sample = bench::MemorySample;
Sample sample() { return bench::SampleMemory(); }

double kib(double bytes) { return bytes / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (argc > 2) chats = std::max(1, std::atoi(argv[2]));
  bench::BypassProxyForLoopback();
  // Forked before this process starts a thread.
  int toFake[2], fromFake[2];
  if (::pipe(toFake) != 0 || ::pipe(fromFake) != 0) return 1;
  const pid_t fakePid = ::fork();
  if (fakePid == 0) {
    ::close(toFake[1]);
    ::close(fromFake[0]);
    ::_exit(runFake(toFake[0], fromFake[1]));
  }
  ::close(toFake[0]);
  ::close(fromFake[1]);
  FILE* fromFakeFile = ::fdopen(fromFake[0], "r");
  FILE* toFakeFile = ::fdopen(toFake[1], "w");
  char line[256];
  if (std::fgets(line, sizeof line, fromFakeFile) == nullptr) return 1;
  std::string base = line;
  base.pop_back();

  const std::string dir = std::filesystem::temp_directory_path() / ("kivo-bench-chat-memory-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto opened = store::SQLite::Open(dir + "/kivo.db");
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::shared_ptr<store::SQLite> db = std::move(*opened);
  auto shell = std::make_shared<session::ShellLauncher>();
  shell->Command = "/bin/bash";
  shell->Args = {"--norc", "--noprofile", "-i"};
  shell->Dir = dir;
  session::ManagerOptions o;
  auto registry = std::make_shared<LarkMessageRegistry>();
  o.IsolatedMessageRegistry = registry;
  o.ChatJournal = db;
  o.Cards = cards::NewScreenCardEngine();
  o.SubmitEnterDelay = 0ms;
  LarkAppNotifierOptions no;
  no.BaseURL = base;
  o.Notifier = NewLarkAppNotifier("cli_bench", "secret", "ou_bench", false, std::move(no));
  auto manager = session::NewManager(db, shell, o);
  LarkReplyBridgeOptions bo;
  bo.BaseURL = base;
  auto bridge = std::make_shared<LarkReplyBridge>("cli_bench", "secret", manager, dir, bo);
  auto router = std::make_shared<LarkMessageRouter>(bridge, manager);
  bridge->Connection().SetEventHandlers(router->EventHandlers());
  router->InstallManagerHooks();
  std::thread connection([&] { (void)bridge->Start(Context::Background()); });
  for (int i = 0; i < chats; ++i) {
    auto made = manager->CreateSession(Context::Background(), "chat-" + std::to_string(i));
    if (made.err) {
      std::fprintf(stderr, "session: %s\n", made.err.message().c_str());
      return 1;
    }
    (void)manager->BindLarkChat(Context::Background(), made.session.ID, chatID(i));
  }
  // The first hundred messages warm every path up; the figures start after them.
  auto send = [&](int n) {
    std::fprintf(toFakeFile, "send %d\n", n);
    std::fflush(toFakeFile);
    return std::fgets(line, sizeof line, fromFakeFile) != nullptr && std::string(line) == "ok\n";
  };
  bool ok = send(100);
  const Sample start = sample();
  std::vector<Sample> samples;
  const auto t0 = std::chrono::steady_clock::now();
  for (int sent = 0; ok && sent < total; sent += kStep) {
    ok = send(std::min(kStep, total - sent));
    samples.push_back(sample());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!ok) std::fprintf(stderr, "the fake platform did not see every message answered\n");
  // The load has stopped: what is given back.
  std::this_thread::sleep_for(3s);
  const Sample idle = sample();
  ::malloc_trim(0);
  const Sample trimmed = sample();

  std::printf("%d chat messages into %d chat-bound shells (%.1f s, %.0f messages/s)\n", total, chats, secs,
              total / secs);
  std::printf("  %8s  %12s  %14s\n", "messages", "RSS MiB", "heap in use MiB");
  for (size_t i = 0; i < samples.size(); ++i) {
    std::printf("  %8zu  %12.1f  %14.1f\n", std::min<size_t>((i + 1) * kStep, total), samples[i].rssKiB / 1024.0,
                samples[i].heapBytes / 1048576.0);
  }
  const Sample& last = samples.empty() ? start : samples.back();
  std::printf("  per message: RSS %.2f KiB, heap in use %.2f KiB\n",
              static_cast<double>(last.rssKiB - start.rssKiB) / total,
              kib(static_cast<double>(last.heapBytes) - static_cast<double>(start.heapBytes)) / total);
  std::printf("  3 s after the load: RSS %.1f MiB, heap in use %.1f MiB; after malloc_trim: RSS %.1f MiB\n",
              idle.rssKiB / 1024.0, idle.heapBytes / 1048576.0, trimmed.rssKiB / 1024.0);
  std::printf("  message registry entries: %zu\n", registry->EntryCountForTesting());

  bridge->Connection().Stop();
  connection.join();
  manager->Shutdown();
  (void)db->Close();
  std::fclose(toFakeFile);
  ::waitpid(fakePid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
