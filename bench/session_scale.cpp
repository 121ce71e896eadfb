// What each live session costs the service as sessions grow: one process, a
// real Manager with a SQLite store file and real shells, sessions created one
// after another up to the count asked for (1,000 by default). Printed: the
// creation time (median of sessions 1-10 and of the ten around 100, 500 and
// the last), and at 0, 100, 500 and the last session the process's threads and
// resident memory, with the service memory each session adds beside its shell
// ((RSS at N - RSS at 0) / N; the shells are processes of their own). Every
// session is deleted at the end.
//
//   bench_session_scale [sessions, default 1000]

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

int Threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Resident memory in KiB.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Sessions start threads of their own only briefly (a timer hand-off, say):
// the count is read once it has stopped changing.
int SettledThreads() {
  int last = Threads();
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int now = Threads();
    if (now == last && i >= 4) break;
    last = now;
  }
  return last;
}

struct Point {
  int sessions;
  int threads;
  long rss;
};

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;

  // Each session holds its pseudo-terminal, its pidfd and a few store files.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::printf("sessions: %d, descriptor limit %llu\n", total, static_cast<unsigned long long>(lim.rlim_cur));

  char tmpl[] = "/tmp/kivo-bench-scale-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  int code = 0;
  {
    auto opened = store::SQLite::Open(dir + "/sessions.db");
    if (!opened) {
      std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
      return 1;
    }
    std::shared_ptr<Store> store(std::move(*opened));
    auto shell = std::make_shared<ShellLauncher>();
    shell->Command = "/bin/bash";
    shell->Args = {"--norc", "--noprofile", "-i"};
    shell->Dir = dir;
    auto m = NewManager(store, shell);

    std::vector<Point> points;
    auto mark = [&](int n) { points.push_back(Point{n, SettledThreads(), RssKiB()}); };
    mark(0);

    std::vector<double> ms;
    std::vector<std::string> ids;
    for (int i = 1; i <= total; ++i) {
      const auto t0 = Clock::now();
      auto created = m->CreateSession(Context::Background(), "scale-" + std::to_string(i));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (created.err) {
        std::fprintf(stderr, "create %d: %s\n", i, created.err.message().c_str());
        code = 1;
        break;
      }
      ids.push_back(created.session.ID);
      if (i == 100 || i == 500 || i == total) mark(i);
    }

    // Medians of ten creations: the first ten, and the ten ending at each mark.
    auto window = [&](int last) {
      const int end = std::min<int>(last, static_cast<int>(ms.size()));
      const int begin = std::max(0, end - 10);
      return Median(std::vector<double>(ms.begin() + begin, ms.begin() + end));
    };
    std::printf("creation, median ms: sessions 1-10 %.1f", window(10));
    for (int at : {100, 500, total}) {
      if (at <= static_cast<int>(ms.size()) && at > 10) std::printf(", around %d %.1f", at, window(at + 5 <= total ? at + 5 : at));
    }
    std::printf("\n");
    const Point& zero = points.front();
    for (const Point& p : points) {
      std::printf("at %4d sessions: %5d threads, RSS %7.1f MiB", p.sessions, p.threads, static_cast<double>(p.rss) / 1024.0);
      if (p.sessions > 0) {
        std::printf(", per session %.1f KiB of memory and %.2f threads",
                    static_cast<double>(p.rss - zero.rss) / p.sessions,
                    static_cast<double>(p.threads - zero.threads) / p.sessions);
      }
      std::printf("\n");
    }

    const auto t0 = Clock::now();
    for (const std::string& id : ids) {
      if (auto err = m->DeleteSession(Context::Background(), id)) {
        std::fprintf(stderr, "delete %s: %s\n", id.c_str(), err.message().c_str());
        code = 1;
      }
    }
    m->Shutdown();
    std::printf("deleting %zu sessions took %.1f s\n", ids.size(),
                std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return code;
}
