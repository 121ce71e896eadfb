// The service's own headless renderer: the real kivo executable with a session
// and no console open. Timed from the first snapshot request that finds no
// renderer (the service then starts one: Ensure) to that request's answer by the
// headless page, beside the same request answered by the page already running
// (the baseline). Then the memory of one renderer's whole process group.
//
// The page loads xterm.js from the service itself; to keep the renderer off
// every other network, CHROME_BIN may name a wrapper that reaches loopback only:
//   node tests/browser/dev/offline-chrome.mjs   (prints the wrapper's path)
//   CHROME_BIN=<that path> bench_headless_renderer [kivo executable] [runs=5]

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
#include <regex>
#include <sstream>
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

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

kivo::Result<kivo::HttpResponse> Call(uint16_t port, const std::string& method, const std::string& path,
                                      const std::string& body = "", const std::string& cookie = "") {
  kivo::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = body;
  req.timeout = std::chrono::seconds(30);
  req.headers = {{"Content-Type", "application/json"}};
  if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
  return kivo::HttpDo(req);
}

// Memory of every process in the group, the browser and its helpers: resident
// sizes summed (pages they share counted in each) and proportional sizes
// summed (shared pages split among their sharers), in KiB.
struct GroupMemory {
  long rss = 0, pss = 0;
  int processes = 0;
};

long Field(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + ":");
  return at == std::string::npos ? 0 : std::strtol(text.c_str() + at + name.size() + 2, nullptr, 10);
}

GroupMemory GroupMemoryKiB(int pgid) {
  GroupMemory total;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = Slurp(e.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != pgid) continue;
    ++total.processes;
    total.rss += Field("\n" + Slurp(e.path().string() + "/status"), "VmRSS");
    total.pss += Field("\n" + Slurp(e.path().string() + "/smaps_rollup"), "Pss");
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  kivo::bench::BypassProxyForLoopback();
  const std::string exe = argc > 1 ? argv[1] : std::string(KIVO_BENCH_KIVO);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const char* chrome = std::getenv("CHROME_BIN");
  if (!chrome || !*chrome) {
    std::fprintf(stderr, "set CHROME_BIN to a browser (or wrapper) that can load the console page\n");
    return 1;
  }

  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-bench-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  const std::string bin = root + "/bin";
  std::filesystem::create_directories(root + "/home");
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/codex") << "#!/bin/sh\necho fake codex\n";
  std::ofstream(bin + "/systemctl") << "#!/bin/sh\nexit 0\n";  // not the user's own service manager
  ::chmod((bin + "/codex").c_str(), 0755);
  ::chmod((bin + "/systemctl").c_str(), 0755);

  const uint16_t port = FreePort();
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {"HOME=" + root + "/home", "KIVO_HOME=" + root + "/kivo",
                                  "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"), "SHELL=/bin/sh",
                                  "TERM=xterm-256color", "KIVO_NO_OPEN=1", "KIVO_E2E_DEBUG=1",
                                  std::string("CHROME_BIN=") + chrome};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {exe, "--port", std::to_string(port), "--no-open"};
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argvp.data(), envp.data()) != 0) return 1;
  posix_spawn_file_actions_destroy(&fa);
  auto finish = [&](int code) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return code;
  };
  for (int i = 0; i < 600 && !Answers(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const std::string password = "bench password 1";
  auto setup = Call(port, "POST", "/api/settings/security/setup",
                    kivo::JsonDump(kivo::Json{{"password", password}, {"confirm_password", password}}));
  if (!setup.ok() || setup->status != 200) return finish(1);
  std::string cookie = kivo::HeaderValue(*setup, "Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  const std::string log_path = root + "/kivo/instances/" + std::to_string(port) + "/log/kivo.log";

  std::vector<double> cold, warm;
  GroupMemory memory;
  for (int i = 0; i < runs; ++i) {
    auto created = Call(port, "POST", "/api/sessions", kivo::JsonDump(kivo::Json{{"name", "bench"}}), cookie);
    if (!created.ok() || created->status != 201) return finish(1);
    const std::string id = kivo::JsonParse(created->body)->value("id", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the shell's first prompt
    auto headless_answer = [&]() {
      auto d = Call(port, "GET", "/api/sessions/" + id + "/current-round?debug=1", "", cookie);
      if (!d.ok()) return false;
      auto j = kivo::JsonParse(d->body);
      return j.ok() && j->value("current_source", "").rfind("headless:", 0) == 0;
    };
    // The first request finds no renderer: the service starts one and waits for its answer.
    const auto t0 = Clock::now();
    auto r = Call(port, "GET", "/api/sessions/" + id + "/current-round", "", cookie);
    const double first = Ms(Clock::now() - t0);
    if (!r.ok() || !headless_answer()) {
      std::fprintf(stderr, "run %d: the headless page did not answer within the request\n", i);
      return finish(1);
    }
    cold.push_back(first);
    const auto t1 = Clock::now();
    (void)Call(port, "GET", "/api/sessions/" + id + "/current-round", "", cookie);
    warm.push_back(Ms(Clock::now() - t1));

    if (i == 0) {
      std::smatch m;
      const std::string log = Slurp(log_path);
      if (std::regex_search(log, m, std::regex("headless browser started for terminal snapshots \\(pid=(\\d+)"))) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        memory = GroupMemoryKiB(std::stoi(m[1]));
      }
    }
    (void)Call(port, "DELETE", "/api/sessions/" + id, "", cookie);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::printf("%-52s %8.1f ms (median of %d)\n", "baseline: snapshot answered by a running renderer", Median(warm),
              runs);
  std::printf("%-52s %8.1f ms (min %.1f, max %.1f)\n", "Ensure to first snapshot answered by the headless page",
              Median(cold), *std::min_element(cold.begin(), cold.end()), *std::max_element(cold.begin(), cold.end()));
  std::printf("%-52s %8.1f MiB proportional (%.1f MiB resident summed, %d processes)\n",
              "memory of one renderer's process group", memory.pss / 1024.0, memory.rss / 1024.0, memory.processes);
  return finish(0);
}
