// Sustained output through live sessions: `cat` of a 64 MiB file to one
// subscriber, with the SQLite store, beside a bare pseudo-terminal read loop
// (forkpty + read) measured in the same run; then the same with 20 sessions
// at once. A run without a store shows what the store itself costs. With a
// store, a run ends when the store holds every byte (the store writer commits
// behind the output reader), and the ratios to the bare loop and to the run
// without a store are printed.
//
//   bench_session_output [MiB per file, default 64] [sessions, default 20]

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/manager.h"
#include "session/shell_launcher.h"
#include "store/sqlite_store.h"

using namespace kivo;
using namespace kivo::session;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }
double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Printable lines, so the terminal passes them through unchanged but for the
// CR that the line discipline puts before every LF.
void WriteFile(const std::string& path, size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (int i = 0; i < 127; ++i) line.push_back(static_cast<char>('!' + (i * 7) % 90));
  line.push_back('\n');
  const size_t total = mib << 20;
  for (size_t n = 0; n < total; n += line.size()) out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

// forkpty + cat + one 8 KiB read after another until the end of output.
uint64_t BarePty(const std::string& file) {
  int master = -1;
  struct winsize ws{};
  ws.ws_col = 120;
  ws.ws_row = 36;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<char> buf(8192);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(master, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return total;
}

struct SessionRun {
  std::shared_ptr<RuntimeSession> rt;
  std::shared_ptr<Subscription> sub;
  std::atomic<uint64_t> received{0};
  std::atomic<bool> done{false};
  std::thread pump;
};

// Starts `cat` in each session and waits until every session has shown the
// marker that follows it. Returns the bytes the shells wrote meanwhile.
uint64_t RunSessions(const std::shared_ptr<Manager>& m, const std::shared_ptr<Store>& store, int count,
                     const std::string& file, double& seconds, uint64_t& dropped) {
  std::vector<std::unique_ptr<SessionRun>> runs;
  for (int i = 0; i < count; ++i) {
    auto created = m->CreateSession(Context::Background(), "bench-" + std::to_string(i));
    if (created.err) {
      std::fprintf(stderr, "create: %s\n", created.err.message().c_str());
      std::exit(1);
    }
    auto run = std::make_unique<SessionRun>();
    run->rt = m->GetRuntime(created.session.ID);
    run->sub = run->rt->Subscribe(false);
    SessionRun* r = run.get();
    r->pump = std::thread([r] {
      while (auto ev = r->sub->Next()) {
        r->received += ev->Data.size();
        if (ev->Data.find("bench-done-2") != std::string::npos) r->done = true;
      }
    });
    runs.push_back(std::move(run));
  }
  // Let the prompts settle so they are not counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<int64_t> before;
  for (auto& r : runs) before.push_back(r->rt->Snapshot().HistorySize);

  auto start = Clock::now();
  for (auto& r : runs) (void)r->rt->WriteInput("cat '" + file + "'; echo bench-done-$((1+1))\r");
  for (auto& r : runs) {
    // The marker may be among the events a slow viewer lost: then the output
    // buffer tells (looked at rarely: copying it holds the session lock).
    for (int polls = 1; !r->done; ++polls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (polls % 250 == 0 && r->rt->OutputSnapshot().find("bench-done-2") != std::string::npos) break;
    }
  }
  // The stored record counts the chunks committed with it.
  for (auto& r : runs) {
    if (!store) break;
    const int64_t shown = r->rt->Snapshot().HistorySize;
    for (;;) {
      auto got = store->GetSession(Context::Background(), r->rt->ID());
      if (got && got->found && got->value.HistorySize >= shown) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  seconds = Seconds(start, Clock::now());
  uint64_t total = 0;
  dropped = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    total += static_cast<uint64_t>(runs[i]->rt->Snapshot().HistorySize - before[i]);
    dropped += runs[i]->sub->Queue()->Dropped();
  }
  for (auto& r : runs) {
    (void)m->DeleteSession(Context::Background(), r->rt->ID());
    r->pump.join();
  }
  return total;
}

std::shared_ptr<Manager> MakeManager(std::shared_ptr<Store> store, const std::string& dir) {
  auto shell = std::make_shared<ShellLauncher>();
  shell->Command = "/bin/bash";
  shell->Args = {"--norc", "--noprofile", "-i"};
  shell->Dir = dir;
  return NewManager(std::move(store), shell);
}

// MiB/s.
double Report(const char* what, uint64_t bytes, double seconds, uint64_t dropped = 0) {
  std::printf("%-44s %8.1f MiB in %6.2f s  %8.1f MiB/s", what, MiB(bytes), seconds, MiB(bytes) / seconds);
  if (dropped) std::printf("  (viewer lost %llu events)", static_cast<unsigned long long>(dropped));
  std::printf("\n");
  return MiB(bytes) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 20;
  char tmpl[] = "/tmp/kivo-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string file = dir + "/data.txt";
  WriteFile(file, mib);
  std::printf("file: %zu MiB of text lines; sessions: 1 and %d\n", mib, sessions);

  // Single-stream figures are the best of three runs: the machine is shared.
  constexpr int kTries = 3;
  double bare1 = 0, noStore1 = 0, store1 = 0, bareN = 0, noStoreN = 0, storeN = 0;
  {
    double best = 0;
    uint64_t n = 0;
    for (int i = 0; i < kTries; ++i) {
      auto t0 = Clock::now();
      n = BarePty(file);
      double secs = Seconds(t0, Clock::now());
      if (best == 0 || secs < best) best = secs;
    }
    bare1 = Report("bare pty read loop (forkpty + read), 1", n, best);
  }
  {
    double best = 0;
    uint64_t n = 0;
    uint64_t dropped = 0;
    auto m = MakeManager(nullptr, dir);
    for (int i = 0; i < kTries; ++i) {
      double secs = 0;
      n = RunSessions(m, nullptr, 1, file, secs, dropped);
      if (best == 0 || secs < best) best = secs;
    }
    noStore1 = Report("session, no store, 1", n, best, dropped);
  }
  {
    auto store = store::SQLite::Open(dir + "/one.db");
    if (!store) return 1;
    std::shared_ptr<Store> s(std::move(*store));
    double best = 0;
    uint64_t n = 0;
    uint64_t dropped = 0;
    auto m = MakeManager(s, dir);
    for (int i = 0; i < kTries; ++i) {
      double secs = 0;
      n = RunSessions(m, s, 1, file, secs, dropped);
      if (best == 0 || secs < best) best = secs;
    }
    store1 = Report("session with SQLite store, 1", n, best, dropped);
  }
  {
    std::vector<std::thread> ts;
    std::atomic<uint64_t> total{0};
    auto t0 = Clock::now();
    for (int i = 0; i < sessions; ++i) ts.emplace_back([&] { total += BarePty(file); });
    for (auto& t : ts) t.join();
    std::string what = "bare pty read loops, " + std::to_string(sessions);
    bareN = Report(what.c_str(), total, Seconds(t0, Clock::now()));
  }
  {
    double secs = 0;
    uint64_t dropped = 0;
    auto m = MakeManager(nullptr, dir);
    uint64_t n = RunSessions(m, nullptr, sessions, file, secs, dropped);
    std::string what = "sessions, no store, " + std::to_string(sessions);
    noStoreN = Report(what.c_str(), n, secs, dropped);
  }
  {
    auto store = store::SQLite::Open(dir + "/many.db");
    if (!store) return 1;
    std::shared_ptr<Store> s(std::move(*store));
    double secs = 0;
    uint64_t dropped = 0;
    auto m = MakeManager(s, dir);
    uint64_t n = RunSessions(m, s, sessions, file, secs, dropped);
    std::string what = "sessions with one SQLite store, " + std::to_string(sessions);
    storeN = Report(what.c_str(), n, secs, dropped);
  }
  std::printf("ratio, 1 session: store / bare loop %.2f, store / no store %.2f, no store / bare loop %.2f\n",
              store1 / bare1, store1 / noStore1, noStore1 / bare1);
  std::printf("ratio, %d sessions: store / no store %.2f, store / bare loops %.2f\n", sessions, storeN / noStoreN,
              storeN / bareN);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
