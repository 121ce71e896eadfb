// The cost of starting a program on a new terminal as the service grows:
// the same spawn of /bin/true, timed from the call until the child has been
// reaped, in a bare process and again once the process holds thousands of
// idle threads and a large, touched heap (as a service with many sessions does).

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "session/pty_spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSpawns = 60;
constexpr int kThreads = 3000;
constexpr size_t kHeapBytes = size_t{768} << 20;

struct Figures {
  double medianMs = 0;
  double p90Ms = 0;
  double childCpuMs = 0;  // user + system of the children, per spawn
};

double ChildCpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

bool Measure(Figures& out) {
  kivo::session::PtySpawnRequest req;
  req.path = "/bin/true";
  req.argv = {"true"};
  req.env = {"PATH=/usr/bin:/bin"};
  req.cols = 80;
  req.rows = 24;
  std::vector<double> ms;
  const double cpuBefore = ChildCpuMs();
  for (int i = 0; i < kSpawns; ++i) {
    const auto start = Clock::now();
    auto child = kivo::session::SpawnOnPty(req);
    if (!child) {
      std::fprintf(stderr, "spawn: %s\n", child.error().message().c_str());
      return false;
    }
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  out.medianMs = ms[ms.size() / 2];
  out.p90Ms = ms[ms.size() * 9 / 10];
  out.childCpuMs = (ChildCpuMs() - cpuBefore) / kSpawns;
  return true;
}

// Every idle thread blocks reading this pipe until its write end closes.
int gReleaseRead = -1;

void* Idle(void*) {
  char c;
  while (::read(gReleaseRead, &c, 1) < 0 && errno == EINTR) {
  }
  return nullptr;
}

void Print(const char* what, const Figures& f) {
  std::printf("%-40s median %7.2f ms  p90 %7.2f ms  child CPU %7.2f ms\n", what, f.medianMs, f.p90Ms, f.childCpuMs);
}

}  // namespace

int main() {
  Figures bare;
  if (!Measure(bare)) return 1;
  Print("bare process", bare);

  // Touched heap: its page tables are what a copying fork pays for.
  std::vector<char> heap(kHeapBytes);
  for (size_t at = 0; at < heap.size(); at += 4096) heap[at] = 1;
  int release[2];
  if (::pipe(release) != 0) return 1;
  gReleaseRead = release[0];
  std::vector<pthread_t> threads;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 << 10);
  for (int i = 0; i < kThreads; ++i) {
    pthread_t t;
    if (int err = pthread_create(&t, &attr, Idle, nullptr)) {
      std::fprintf(stderr, "thread %d: %s\n", i, std::strerror(err));
      break;
    }
    threads.push_back(t);
  }
  pthread_attr_destroy(&attr);

  Figures loaded;
  const bool ok = Measure(loaded);
  char label[96];
  std::snprintf(label, sizeof label, "%zu threads, %zu MiB touched heap", threads.size(), kHeapBytes >> 20);
  if (ok) Print(label, loaded);
  if (ok) std::printf("loaded / bare: %.1fx\n", loaded.medianMs / bare.medianMs);

  ::close(release[1]);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  return ok ? 0 : 1;
}
