// The service's start and its memory: the real kivo executable started on a
// free loopback port with a temporary KIVO_HOME and HOME, timed from spawn to
// its port answering and to its first HTTP answer, beside the time the same
// executable needs to start and exit for "-v" (the baseline: process start and
// static initialisation alone). Then its resident memory idle and with live
// sessions created over HTTP with the settings cookie.
//
//   bench_service_startup [kivo executable] [sessions=50] [starts=5]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#include "bench_loopback.h"
#include "common/http_client.h"
#include "common/json.h"

namespace {

using kivo::bench::Answers;
using kivo::bench::Clock;
using kivo::bench::FreePort;
using kivo::bench::Median;
using kivo::bench::Ms;

struct Sandbox {
  std::string root, bin;
  Sandbox() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    bin = root + "/bin";
    std::filesystem::create_directories(root + "/home");
    std::filesystem::create_directories(bin);
    // An installed "codex" makes the first start choose an agent, so sessions
    // can be created; it prints a line and returns to the shell.
    std::ofstream(bin + "/codex") << "#!/bin/sh\necho fake codex\n";
    ::chmod((bin + "/codex").c_str(), 0755);
    // Autostart's systemctl calls stay off the user's own service manager.
    std::ofstream(bin + "/systemctl") << "#!/bin/sh\nexit 0\n";
    ::chmod((bin + "/systemctl").c_str(), 0755);
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

pid_t Spawn(const std::string& exe, const Sandbox& box, std::vector<std::string> args) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {"HOME=" + box.root + "/home", "KIVO_HOME=" + box.root + "/kivo",
                                  "PATH=" + box.bin + ":" + (path ? path : "/usr/bin:/bin"),
                                  "SHELL=/bin/sh", "TERM=xterm-256color", "KIVO_NO_OPEN=1"};
  return kivo::bench::SpawnQuiet(exe, std::move(args), std::move(env));
}

int Reap(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Resident memory of a process and all its descendants would include the
// sessions' shells; this is the service's own.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

kivo::Result<kivo::HttpResponse> Call(uint16_t port, const std::string& method, const std::string& path,
                                      const std::string& body = "", const std::string& cookie = "") {
  kivo::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}};
  if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
  return kivo::HttpDo(req);
}

struct StartFigures {
  double to_port = 0;
  double to_answer = 0;
};

// Spawn to port accepting, and to the first HTTP answer; false when it never answered.
bool TimeStart(const std::string& exe, const Sandbox& box, uint16_t port, pid_t& pid, StartFigures& f) {
  const auto t0 = Clock::now();
  pid = Spawn(exe, box, {"--port", std::to_string(port), "--no-open"});
  if (pid < 0) return false;
  const auto guard = t0 + std::chrono::seconds(60);
  while (!Answers(port)) {
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid || Clock::now() > guard) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  f.to_port = Ms(Clock::now() - t0);
  auto r = Call(port, "GET", "/api/settings/security/status");
  if (!r.ok() || r->status != 200) return false;
  f.to_answer = Ms(Clock::now() - t0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kivo::bench::BypassProxyForLoopback();
  const std::string exe = argc > 1 ? argv[1] : std::string(KIVO_BENCH_KIVO);
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 50;
  const int starts = argc > 3 ? std::atoi(argv[3]) : 5;

  std::vector<double> baseline, to_port, to_answer;
  for (int i = 0; i < starts; ++i) {
    Sandbox box;
    const auto t0 = Clock::now();
    pid_t v = Spawn(exe, box, {"-v"});
    if (v < 0 || Reap(v) != 0) {
      std::fprintf(stderr, "cannot run %s -v\n", exe.c_str());
      return 1;
    }
    baseline.push_back(Ms(Clock::now() - t0));

    // A fresh instance each time: the first start writes its files too.
    pid_t pid;
    StartFigures f;
    const uint16_t port = FreePort();
    if (!TimeStart(exe, box, port, pid, f)) {
      std::fprintf(stderr, "kivo never answered on port %u\n", port);
      return 1;
    }
    to_port.push_back(f.to_port);
    to_answer.push_back(f.to_answer);
    ::kill(pid, SIGTERM);
    Reap(pid);
  }
  std::printf("%-40s %8.1f ms (median of %d)\n", "baseline: kivo -v, spawn to exit", Median(baseline), starts);
  std::printf("%-40s %8.1f ms\n", "first start: spawn to port accepting", Median(to_port));
  std::printf("%-40s %8.1f ms\n", "first start: spawn to first HTTP answer", Median(to_answer));

  Sandbox box;
  const uint16_t port = FreePort();
  pid_t pid;
  StartFigures f;
  if (!TimeStart(exe, box, port, pid, f)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle = RssKiB(pid);
  std::printf("%-40s %8.1f MiB\n", "resident memory, idle", idle / 1024.0);

  const std::string password = "bench password 1";
  auto setup = Call(port, "POST", "/api/settings/security/setup",
                    kivo::JsonDump(kivo::Json{{"password", password}, {"confirm_password", password}}));
  std::string cookie;
  if (setup.ok()) {
    std::string header = kivo::HeaderValue(*setup, "Set-Cookie");
    cookie = header.substr(0, header.find(';'));
  }
  int created = 0;
  int status = 0;
  const auto c0 = Clock::now();
  for (int i = 0; i < sessions; ++i) {
    auto r = Call(port, "POST", "/api/sessions", kivo::JsonDump(kivo::Json{{"name", "bench " + std::to_string(i)}}),
                  cookie);
    status = r.ok() ? r->status : 0;
    if (status != 201) break;
    ++created;
  }
  const double create_ms = Ms(Clock::now() - c0);
  if (created < sessions) {
    std::printf("%-40s not measured: POST /api/sessions answered %d after %d sessions\n",
                "resident memory, live sessions", status, created);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long busy = RssKiB(pid);
    std::printf("%-40s %8.1f ms (%.2f ms each)\n", "creating sessions over HTTP", create_ms, create_ms / sessions);
    std::printf("%-40s %8.1f MiB with %d sessions (+%.1f KiB each)\n", "resident memory, live sessions",
                busy / 1024.0, sessions, static_cast<double>(busy - idle) / sessions);
  }
  ::kill(pid, SIGTERM);
  const int exit_status = Reap(pid);
  std::printf("%-40s %d\n", "exit status after SIGTERM", exit_status);
  return 0;
}
