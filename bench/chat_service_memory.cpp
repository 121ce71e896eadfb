// Memory of the whole service under a chat load that looks like real use:
// the service's own start-up and wiring (this process runs the executable's
// entry), a developer set so that every round gets a reply card that is
// created and patched, a fake Claude Code first on PATH whose Stop hook posts
// each turn's report, and, with --renderer, the headless renderer reading the
// screens in an offline Chromium. The fake platform runs in a program of its
// own (this one started again), so the figures are the service side's alone.
//
// Each chat has one message outstanding, as a person waits for the answer: the
// next goes when the card of the previous one shows the agent's reply (or
// after 30 s). Resident and heap memory are sampled every 1,000 messages,
// again 10 s after the load has stopped, and once more after the allocator has
// been made to give back its free pages, which shows how much of what stays is
// freed memory the allocator kept.
//
//   bench_chat_service_memory [messages, default 10000] [chats, default 4] [--renderer]

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "bench_chat_frames.h"
#include "bench_loopback.h"
#include "bench_memory_sample.h"
#include "common/http_client.h"
#include "common/json.h"
#include "e2e/offline_renderer.h"
#include "fakes/lark/fake_lark_platform.h"
#include "kivo_test_paths.h"

extern char** environ;

using namespace std::chrono_literals;
using namespace kivo;

namespace {

constexpr int kStep = 1000;
constexpr auto kAnswerWait = 30s;

std::string chatID(int i) { return "oc_svc_mem_" + std::to_string(i); }

// The numbers n of every "claude reply to q<n>" in a request's body.
void repliesIn(const std::string& body, std::set<uint64_t>& out) {
  static const std::string mark = "claude reply to q";
  for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
    size_t i = at + mark.size();
    uint64_t n = 0;
    bool any = false;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      n = n * 10 + static_cast<uint64_t>(body[i++] - '0');
      any = true;
    }
    if (any) out.insert(n);
  }
}

// The fake platform's program: prints its address, waits for "go N C", then
// keeps one message outstanding per chat until N were answered (or waited
// for), printing "at K" after every kStep and "done T" (T: how many were
// given up on) at the end.
int runFake() {
  fakes::FakeLarkPlatform fake;
  std::printf("%s\n", fake.BaseURL().c_str());
  std::fflush(stdout);
  std::mutex mu;
  std::condition_variable cv;
  std::set<uint64_t> answered;
  int cardCount = 0;
  auto watch = [&](const fakes::RecordedRequest& r) {
    std::set<uint64_t> found;
    repliesIn(r.Body, found);
    if (!found.empty()) {
      std::lock_guard lk(mu);
      answered.insert(found.begin(), found.end());
      cv.notify_all();
    }
  };
  fake.SetHandler("PATCH /open-apis/im/v1/messages/:message_id", [&](const fakes::RecordedRequest& r) {
    watch(r);
    return fakes::FakeReply(200, JsonDump(Json{{"code", 0}, {"msg", "ok"}, {"data", Json::object()}}));
  });
  fake.SetHandler("POST /open-apis/im/v1/messages/:message_id/reply", [&](const fakes::RecordedRequest& r) {
    watch(r);
    int n;
    {
      std::lock_guard lk(mu);
      n = ++cardCount;
    }
    return fakes::FakeReply(200, JsonDump(Json{{"code", 0},
                                               {"msg", "ok"},
                                               {"data", {{"message_id", "om_card_" + std::to_string(n)},
                                                         {"root_id", ""}, {"parent_id", ""}}}}));
  });
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
  int total = 0, chats = 0;
  if (std::sscanf(line, "go %d %d", &total, &chats) != 2 || chats < 1) return 1;
  if (!fake.WaitForConnections(1, 60s)) return 1;
  struct Chat {
    uint64_t outstanding = 0;  // 0: none yet
    std::chrono::steady_clock::time_point sentAt;
  };
  std::vector<Chat> lanes(static_cast<size_t>(chats));
  uint64_t seq = 0;
  int finished = 0, givenUp = 0, reported = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120 + 10 * total);  // a bound of its own
  while (finished < total && std::chrono::steady_clock::now() < deadline) {
    std::vector<int> ready;
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 100ms);
      const auto now = std::chrono::steady_clock::now();
      for (int c = 0; c < chats; ++c) {
        Chat& ch = lanes[static_cast<size_t>(c)];
        if (ch.outstanding != 0) {
          const bool done = answered.erase(ch.outstanding) > 0;
          if (!done && now - ch.sentAt < kAnswerWait) continue;
          if (!done) ++givenUp;
          ++finished;
          ch.outstanding = 0;
        }
        ready.push_back(c);
      }
    }
    while (reported + kStep <= finished) {
      reported += kStep;
      std::printf("at %d\n", reported);
      std::fflush(stdout);
    }
    for (int c : ready) {
      if (static_cast<int>(seq) >= total) break;
      ++seq;
      Chat& ch = lanes[static_cast<size_t>(c)];
      ch.outstanding = seq;
      ch.sentAt = std::chrono::steady_clock::now();
      fake.SendBinary(bench::ChatMessageFrame(seq, chatID(c), "text", Json{{"text", "q" + std::to_string(seq)}}));
    }
    // The records are not read here; they would only grow.
    fake.ClearRequests();
  }
  std::printf("done %d %d\n", finished, givenUp);
  std::fflush(stdout);
  // Stays up until the service side has taken its last sample.
  (void)std::fgets(line, sizeof line, stdin);
  return 0;
}

using Sample = bench::MemorySample;
Sample sample() { return bench::SampleMemory(); }

}  // namespace

int main(int argc, char** argv) {
  // The agent's completion hook runs this program, as it would run the executable.
  if (argc > 1 && (std::strcmp(argv[1], "--claude-stop") == 0 || std::strcmp(argv[1], "--codex-notify") == 0)) {
    return app::Main(argc, argv);
  }
  if (argc > 1 && std::strcmp(argv[1], "--fake-platform") == 0) return runFake();
  int total = 10000, chats = 4;
  bool renderer = false;
  std::vector<std::string> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--renderer") == 0) {
      renderer = true;
    } else {
      numbers.emplace_back(argv[i]);
    }
  }
  if (!numbers.empty()) total = std::max(1, std::atoi(numbers[0].c_str()));
  if (numbers.size() > 1) chats = std::max(1, std::atoi(numbers[1].c_str()));

  const std::string dir = std::filesystem::temp_directory_path() / ("kivo-bench-service-memory-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir + "/home");
  std::filesystem::create_directories(dir + "/kivo");
  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::create_directories(dir + "/ws");
  std::filesystem::copy_file(std::string(KIVO_SOURCE_DIR) + "/tests/fakes/bin/kivo-fake-claude-turn.sh",
                             dir + "/bin/claude", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(dir + "/bin/claude", std::filesystem::perms(0755));

  // The fake platform, started before this process has a thread, with an
  // environment that carries no preloaded profiler.
  int toFake[2], fromFake[2];
  if (::pipe(toFake) != 0 || ::pipe(fromFake) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toFake[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromFake[1], 1);
  posix_spawn_file_actions_addclose(&fa, toFake[1]);
  posix_spawn_file_actions_addclose(&fa, fromFake[0]);
  std::vector<std::string> fakeEnv = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  std::vector<char*> fakeEnvp;
  for (auto& e : fakeEnv) fakeEnvp.push_back(e.data());
  fakeEnvp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string fakeArg = "--fake-platform";
  char* fakeArgv[] = {self.data(), fakeArg.data(), nullptr};
  pid_t fakePid = -1;
  if (::posix_spawn(&fakePid, self.c_str(), &fa, nullptr, fakeArgv, fakeEnvp.data()) != 0) return 1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(toFake[0]);
  ::close(fromFake[1]);
  FILE* fromFakeFile = ::fdopen(fromFake[0], "r");
  FILE* toFakeFile = ::fdopen(toFake[1], "w");
  char line[256];
  if (std::fgets(line, sizeof line, fromFakeFile) == nullptr) return 1;
  std::string base = line;
  base.pop_back();

  e2e::OfflineRenderer offline;
  if (renderer && !offline.missing().empty()) {
    std::fprintf(stderr, "no renderer: %s\n", offline.missing().c_str());
    return 1;
  }
  // The service's environment, as a user's machine would give it.
  ::clearenv();
  const std::string path = dir + "/bin:/usr/local/bin:/usr/bin:/bin";
  const std::map<std::string, std::string> env = {
      {"HOME", dir + "/home"},
      {"KIVO_HOME", dir + "/kivo"},
      {"PATH", path},
      {"SHELL", "/bin/bash"},
      {"TERM", "xterm-256color"},
      {"LANG", "C.UTF-8"},
      {"LARK_APP_ID", "cli_0123456789abcdef"},
      {"LARK_APP_SECRET", "secret-bench"},
      {"LARK_NOTIFY_RECEIVE_ID", "ou_dev"},
      {"KIVO_LARK_OPEN_BASE_URL", base},
      {"KIVO_WORKSPACE_DIR", dir + "/ws"},
      {"CHROME_BIN", renderer ? offline.chrome_bin() : std::string("/bin/false")},
      {"HEADLESS_SNAPSHOT_TIMEOUT_MS", e2e::OfflineRenderer::kStartWaitMs},
  };
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  bench::BypassProxyForLoopback();
  if (const char* preload = std::getenv("KIVO_BENCH_PRELOAD")) ::setenv("LD_PRELOAD", preload, 1);

  const uint16_t port = bench::FreePort();
  std::thread service([port] {
    std::istringstream in;
    std::ostringstream out;
    app::EntryIO io{in, out};
    Error err = app::Run({"--port", std::to_string(port), "--no-open"}, io);
    if (err) std::fprintf(stderr, "service: %s\n", err.message().c_str());
  });
  service.detach();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!bench::Answers(port) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  if (!bench::Answers(port)) {
    std::fprintf(stderr, "the service did not start\n");
    std::_Exit(1);
  }

  // The first password, as the owner sets it: the renderer's page signs in only once one exists.
  HttpRequest setup;
  setup.method = "POST";
  setup.url = "http://127.0.0.1:" + std::to_string(port) + "/api/settings/security/setup";
  setup.headers = {{"Content-Type", "application/json"}};
  setup.body = JsonDump(Json{{"password", "bench horse 42"}, {"confirm_password", "bench horse 42"}});
  if (auto r = HttpDo(setup); !r || r->status != 200) {
    std::fprintf(stderr, "the first password was refused\n");
    std::_Exit(1);
  }

  const Sample start = sample();
  std::vector<Sample> samples;
  const auto t0 = std::chrono::steady_clock::now();
  std::fprintf(toFakeFile, "go %d %d\n", total, chats);
  std::fflush(toFakeFile);
  int finished = 0, givenUp = 0;
  while (std::fgets(line, sizeof line, fromFakeFile) != nullptr) {
    if (std::strncmp(line, "at ", 3) == 0) {
      samples.push_back(sample());
      std::fprintf(stderr, "  %s", line);
    } else if (std::sscanf(line, "done %d %d", &finished, &givenUp) == 2) {
      break;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(10s);
  const Sample idle = sample();
  // What the allocator holds freed that could go back: the arenas' free
  // pages, returned at once.
  ::malloc_trim(0);
  const Sample trimmed = sample();
  std::fprintf(toFakeFile, "stop\n");
  std::fflush(toFakeFile);
  ::waitpid(fakePid, nullptr, 0);

  std::printf("%d chat messages into %d agent sessions with reply cards%s (%.1f s, %.1f messages/s); %d answered "
              "by the agent, %d given up on after %lld s\n",
              finished, chats, renderer ? " and the headless renderer" : "", secs, finished / secs,
              finished - givenUp, givenUp, static_cast<long long>(kAnswerWait.count()));
  std::printf("  %8s  %9s  %10s  %15s  %14s\n", "messages", "RSS MiB", "anon MiB", "heap in use MiB",
              "heap free MiB");
  auto row = [](const std::string& label, const Sample& s) {
    std::printf("  %8s  %9.1f  %10.1f  %15.1f  %14.1f\n", label.c_str(), s.rssKiB / 1024.0, s.anonKiB / 1024.0,
                s.heapBytes / 1048576.0, s.freeBytes / 1048576.0);
  };
  row("start", start);
  for (size_t i = 0; i < samples.size(); ++i) row(std::to_string((i + 1) * kStep), samples[i]);
  row("idle", idle);
  row("trimmed", trimmed);
  if (!samples.empty()) {
    const Sample& b = samples.back();
    const double n = static_cast<double>(kStep) * static_cast<double>(samples.size());
    std::printf("  per message (whole load): RSS %.2f KiB, anon %.2f KiB, heap in use %.2f KiB\n",
                (b.rssKiB - start.rssKiB) / n, (b.anonKiB - start.anonKiB) / n,
                (static_cast<double>(b.heapBytes) - static_cast<double>(start.heapBytes)) / 1024.0 / n);
  }
  // Growth per message over the load's second half, when every path is warm.
  if (samples.size() >= 2) {
    const Sample& a = samples[(samples.size() - 1) / 2];
    const Sample& b = samples.back();
    const double n = static_cast<double>(kStep) * static_cast<double>(samples.size() - 1 - (samples.size() - 1) / 2);
    std::printf("  per message (second half): RSS %.2f KiB, anon %.2f KiB, heap in use %.2f KiB\n",
                (b.rssKiB - a.rssKiB) / n, (b.anonKiB - a.anonKiB) / n,
                (static_cast<double>(b.heapBytes) - static_cast<double>(a.heapBytes)) / 1024.0 / n);
  }
  std::printf("  idle: 10 s after the load; trimmed: then with every arena's free pages given back (malloc_trim)\n");
  std::fflush(stdout);
  // The service is left running: its sessions' shells and browsers end with
  // this process, as they would with the executable killed.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::_Exit(0);
}
