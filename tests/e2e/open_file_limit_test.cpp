// The real executable started under the common soft limit of 1,024 open files:
// it raises its own limit to the hard one, so that hundreds of sessions (each
// holding several descriptors) can run at once, while the shells it starts
// keep the limit the service was started with.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "e2e_client.h"
#include "kivo_process.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

const char kPassword[] = "correct horse 42";
constexpr rlim_t kCommonSoftLimit = 1024;
constexpr int kSessions = 600;

// This process's soft limit, lowered while it lives: a program started
// meanwhile inherits the lowered one.
class LoweredSoftFileLimit {
 public:
  explicit LoweredSoftFileLimit(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredSoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// "Max open files" of /proc/<pid>/limits: the soft and the hard value as written.
std::pair<std::string, std::string> OpenFileLimitsOf(pid_t pid) {
  const std::string text = ReadText("/proc/" + std::to_string(pid) + "/limits");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("Max open files +([0-9a-z]+) +([0-9a-z]+)"))) return {};
  return {m[1], m[2]};
}

size_t OpenDescriptorsOf(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(OpenFileLimitTest, SixHundredSessionsRunUnderASoftLimitOf1024AndTheirShellsKeepIt) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4 * kSessions) {
    GTEST_SKIP() << "the hard open-file limit here is " << own.rlim_max;
  }
  Sandbox box;
  const uint16_t port = FreePort();
  EnvMap env = WithFakeCodex(box);
  env["CHROME_BIN"] = "/bin/false";  // no renderer: six hundred browsers are not the point here
  std::unique_ptr<KivoProcess> kivo;
  {
    LoweredSoftFileLimit lowered(kCommonSoftLimit);
    ASSERT_TRUE(lowered.ok());
    kivo = std::make_unique<KivoProcess>(box, std::vector<std::string>{"--port", std::to_string(port), "--no-open"},
                                         env);
  }
  ASSERT_TRUE(kivo->WaitUntilAnswers(port)) << kivo->Stderr();
  const auto [soft, hard] = OpenFileLimitsOf(kivo->pid());
  ASSERT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard) << "the service raised its soft limit to the hard one";
  EXPECT_NE(kivo->Stderr().find("open file limit " + soft + " (raised from 1024)"), std::string::npos)
      << kivo->Stderr();

  Reply setup = Http(port, "POST", "/api/settings/security/setup",
                     JsonDump(Json{{"password", kPassword}, {"confirm_password", kPassword}}));
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string cookie = CookieOf(setup);

  // A few clients at once, as a busy console would make them.
  std::atomic<int> next{0};
  std::mutex failures_mu;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i; (i = next++) < kSessions;) {
        Reply created = Http(port, "POST", "/api/sessions", JsonDump(Json{{"name", "s" + std::to_string(i)}}),
                             {{"Cookie", cookie}});
        if (created.status != 201) {
          std::lock_guard lk(failures_mu);
          failures.push_back("session " + std::to_string(i + 1) + ": " + std::to_string(created.status) + " " +
                             created.body + created.error);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();

  Reply listed = Http(port, "GET", "/api/sessions", "", {{"Cookie", cookie}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json sessions = ParseJson(listed.body);
  ASSERT_EQ(sessions.size(), static_cast<size_t>(kSessions));
  int live = 0;
  for (const Json& s : sessions) {
    if (s["live"] == true && s["status"] != "exited" && s["status"] != "failed") ++live;
  }
  EXPECT_EQ(live, kSessions);
  EXPECT_GT(OpenDescriptorsOf(kivo->pid()), kCommonSoftLimit) << "the sessions need more than the soft limit";

  // The shells still get the soft limit the service was started with.
  const std::string id = sessions.back()["id"].get<std::string>();
  WebSocket ws(port, "/api/sessions/" + id + "/ws", cookie);
  ASSERT_TRUE(ws.ok()) << ws.error();
  std::string output;
  ASSERT_TRUE(ws.ReadOutputUntil("fake-codex-started", output)) << output;
  ASSERT_TRUE(ws.SendText(JsonDump(Json{{"type", "input"}, {"data", "echo \"nofile=$(ulimit -Sn).\"\r"}})));
  const std::regex shown("nofile=([0-9]+)\\.");
  std::smatch m;
  while (!std::regex_search(output, m, shown)) {
    std::string message;
    bool binary = false;
    ASSERT_TRUE(ws.Read(message, binary)) << output;
    if (binary) output += message;
  }
  EXPECT_EQ(m[1], std::to_string(kCommonSoftLimit));

  ASSERT_TRUE(kivo->Signal(SIGTERM));
  EXPECT_EQ(kivo->Wait(), 0) << kivo->Stderr();
}

}  // namespace
}  // namespace kivo::e2e
