// A console request's delay while a bot is deleted: the real kivo executable
// with a further bot whose session files hold a few hundred MiB (random bytes,
// which do not compress), signed in; GET /api/config is timed idle, and then
// over and over while DELETE /api/bots backs the bot up and removes it.
//
//   bench_bot_deletion_delay [kivo executable] [mib=300]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_loopback.h"
#include "common/http_client.h"
#include "common/json.h"

namespace {

using kivo::bench::Clock;
using kivo::bench::Median;
using kivo::bench::Ms;

// This id names the bot in the configuration, in its directory and in the deletion request. The
// three must agree, or the deletion would miss the files written here.
const char kBot[] = "bot-0123456789abcdef01234567";

pid_t SpawnKivo(const std::string& exe, const std::string& root, uint16_t port, uint16_t dead_port) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {"HOME=" + root + "/home", "KIVO_HOME=" + root + "/kivo",
                                  "PATH=" + root + "/bin:" + (path ? path : "/usr/bin:/bin"), "SHELL=/bin/sh",
                                  "TERM=xterm-256color", "KIVO_NO_OPEN=1",
                                  // The bot's connection tries a loopback port where nothing listens.
                                  "KIVO_LARK_OPEN_BASE_URL=http://127.0.0.1:" + std::to_string(dead_port)};
  return kivo::bench::SpawnQuiet(exe, {"--port", std::to_string(port), "--no-open"}, std::move(env));
}

// Blocks until the answer is there. The timeout of ten minutes leaves room for the deletion, whose
// answer is awaited through the same function. An empty cookie leaves the header out, as the setup
// request needs, since it is sent before there is a session.
kivo::Result<kivo::HttpResponse> Call(uint16_t port, const std::string& method, const std::string& path,
                                      const std::string& body, const std::string& cookie) {
  kivo::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}};
  if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
  req.timeout = std::chrono::minutes(10);
  return kivo::HttpDo(req);
}

}  // namespace

// Writes the sandbox first, then starts the service on it, signs in, times the idle requests and
// last those sent during the deletion. The service reads its configuration from the sandbox, so
// the bot and its files have to be in place before the start.
int main(int argc, char** argv) {
  kivo::bench::BypassProxyForLoopback();
  const std::string exe = argc > 1 ? argv[1] : KIVO_BENCH_KIVO;
  const int mib = argc > 2 ? std::atoi(argv[2]) : 300;
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-bench-delete-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/home");
  std::filesystem::create_directories(root + "/bin");
  std::ofstream(root + "/bin/codex") << "#!/bin/sh\necho fake codex\n";
  ::chmod((root + "/bin/codex").c_str(), 0755);
  // Reports success and does nothing, so a call by name from the service does not reach the
  // machine's service manager.
  std::ofstream(root + "/bin/systemctl") << "#!/bin/sh\nexit 0\n";
  ::chmod((root + "/bin/systemctl").c_str(), 0755);

  // FreePort closes its socket before it returns, so the number is free but not reserved. It has
  // to be known this early because the instance directory below is named after it.
  const uint16_t port = kivo::bench::FreePort();
  const uint16_t dead_port = kivo::bench::FreePort();
  const std::string instance = root + "/kivo/instances/" + std::to_string(port);
  std::filesystem::create_directories(instance + "/conf");
  kivo::Json cfg = {{"bots", kivo::Json::array({kivo::Json{{"id", kBot},
                                                           {"name", "Bench"},
                                                           {"app_id", "cli_bench"},
                                                           {"app_secret", "bench-secret"},
                                                           {"receive_id", "ou_bench"}}})}};
  std::ofstream(instance + "/conf/config.local.json") << kivo::JsonDump(cfg);
  const std::string files = instance + "/bots/" + kBot + "/data/sessions/sess-1";
  std::filesystem::create_directories(files);
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string chunk(1024 * 1024, '\0');
    // Each pass writes one file of 1 MiB with fresh random bytes, so the argument is also the
    // number of files: 300 gives f0 to f299.
    for (int i = 0; i < mib; ++i) {
      random.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      std::ofstream(files + "/f" + std::to_string(i), std::ios::binary) << chunk;
    }
  }

  const pid_t pid = SpawnKivo(exe, root, port, dead_port);
  int code = 1;
  // Polls for at most 60 seconds. If the port never answers, the loop just ends, and the setup
  // request below fails and leads to the message about the missing sign-in.
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until && !kivo::bench::Answers(port);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto setup = Call(port, "POST", "/api/settings/security/setup",
                    R"({"password":"bench password","confirm_password":"bench password"})", "");
  std::string cookie = setup.ok() ? kivo::HeaderValue(*setup, "Set-Cookie") : "";
  // Keeps the name and value and drops the attributes: "a=b; Path=/" becomes "a=b". Without a
  // semicolon find returns npos and the whole text stays; an empty text stays empty and is caught
  // next.
  cookie = cookie.substr(0, cookie.find(';'));
  if (cookie.empty()) {
    std::fprintf(stderr, "no sign-in: %s\n", setup.ok() ? setup->body.c_str() : setup.error().message().c_str());
  } else {
    // A failed request, or a status other than 200, is recorded as -1, a value no measured time
    // can have. The lists keep these entries so that they can be counted afterwards.
    auto timed = [&] {
      const auto t0 = Clock::now();
      auto r = Call(port, "GET", "/api/config", "", cookie);
      return (r.ok() && r->status == 200) ? Ms(Clock::now() - t0) : -1.0;
    };
    std::vector<double> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(timed());

    const auto d0 = Clock::now();
    // The launch policy matters: a deferred task would never report ready, and the loop below
    // would not end. The task has a thread of its own because the request blocks until the bot is
    // gone. Status 0 stands for a request without an answer.
    auto deletion = std::async(std::launch::async, [&] {
      auto r = Call(port, "DELETE", "/api/bots", kivo::JsonDump(kivo::Json{{"id", kBot}}), cookie);
      return std::make_pair(r.ok() ? r->status : 0, Ms(Clock::now() - d0));
    });
    // Requests go out one at a time, and the 50 ms wait for the deletion is also the pause between
    // them. A deletion finished within the first wait leaves this list empty, hence the check
    // before max_element.
    std::vector<double> during;
    while (deletion.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) during.push_back(timed());
    auto [status, deletion_ms] = deletion.get();
    const bool failed = std::count(idle.begin(), idle.end(), -1.0) + std::count(during.begin(), during.end(), -1.0) > 0;
    std::printf("deletion of a bot with %d MiB of session files: status %d in %.0f ms\n", mib, status, deletion_ms);
    std::printf("GET /api/config idle: median %.1f ms over %zu\n", Median(idle), idle.size());
    std::printf("GET /api/config during the deletion: median %.1f ms, max %.1f ms over %zu requests%s\n",
                Median(during), during.empty() ? 0.0 : *std::max_element(during.begin(), during.end()),
                during.size(), failed ? " (some failed)" : "");
    code = status == 200 && !failed ? 0 : 1;
  }
  ::kill(pid, SIGTERM);
  // The service has to be gone before its directory is removed, or it could still write there.
  int st = 0;
  ::waitpid(pid, &st, 0);
  // With an error code, a failed removal does not throw and the exit code stays that of the
  // measurement.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return code;
}
