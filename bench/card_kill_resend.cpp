// Reply cards' patches cut short by SIGKILL, again and again: the kivo
// executable against the fake Feishu/Lark platform of this process. Each
// round a message in each of a few chats of their own runs a shell command
// whose output fills the chat's running card; the fake holds the patches
// that carry the outputs, the service is killed while it waits for their
// answers, and started again. The figures: how many of the cut patches the
// restarted service sent again,
// and how long after its start (the first pass of the resend goes at once,
// the next after 5 s, 30 s and 2 min). Run twice: the bot's credentials in
// the configuration file, so that every start replaces the notifier the
// runtime was built with by the default bot's, and, as the baseline, in the
// environment, where no notifier is replaced.
//
//   bench_card_kill_resend [kivo executable] [kills=20] [chats a kill=4]

#include <signal.h>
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

#include "bench_chat_frames.h"
#include "bench_loopback.h"
#include "common/json.h"
#include "fakes/lark/fake_lark_platform.h"
#include "support/service_sandbox.h"

using namespace std::chrono_literals;
using namespace kivo;

namespace {

using bench::Clock;

#ifndef KIVO_BENCH_KIVO
#define KIVO_BENCH_KIVO "kivo"
#endif

const char kPatchRoute[] = "PATCH /open-apis/im/v1/messages/:message_id";
// Past the last pass of the resend schedule (5 s + 30 s + 2 min), with room.
constexpr auto kResendLimit = 180s;

struct Sandbox : bench::ServiceSandbox {
  const std::string root;
  Sandbox() : ServiceSandbox("kivo-bench-kill"), root(ServiceSandbox::root()) {}
};

// The card text a request carries; empty when it carries none.
std::string cardText(const fakes::RecordedRequest& r) {
  auto body = JsonParse(r.Body);
  if (!body.ok() || !body->is_object() || !(*body)["content"].is_string()) return "";
  return (*body)["content"].get<std::string>();
}

// A patch of this card that no longer shows the running text: the round's
// reply filling it.
bool fillsCard(const fakes::RecordedRequest& r, const std::string& message_id) {
  const std::string card = cardText(r);
  return r.Path == "/open-apis/im/v1/messages/" + message_id && !card.empty() &&
         card.find("正在执行中") == std::string::npos;
}

// The id of the running card posted as a reply to the chat message; empty
// when none came within the limit.
std::string runningCardOf(const fakes::FakeLarkPlatform& fake, const std::string& input_id) {
  const auto limit = Clock::now() + 60s;
  while (Clock::now() < limit) {
    for (const auto& m : fake.CreatedMessages()) {
      if (m.Path == "/open-apis/im/v1/messages/" + input_id + "/reply") return m.MessageID;
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

void killAndReap(pid_t pid, int sig) {
  ::kill(pid, sig);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

void stopService(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto until = Clock::now() + 20s;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (Clock::now() > until) {
      killAndReap(pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Figures {
  int cut = 0, resent = 0;
  int killsLosing = 0;  // kills after which some cut patch never came again
  std::vector<double> delays;  // ms from the restart to the patch sent again
};

Figures run(const std::string& exe, int kills, int chats, bool fromFile) {
  Figures out;
  fakes::FakeLarkPlatform fake;
  Sandbox box;
  const uint16_t port = bench::FreePort();
  std::vector<std::string> env = {"HOME=" + box.root + "/home",
                                  "KIVO_HOME=" + box.root + "/kivo",
                                  "PATH=" + box.root + "/bin",
                                  "SHELL=/bin/bash",
                                  "TERM=xterm-256color",
                                  "LANG=C.UTF-8",
                                  "KIVO_NO_OPEN=1",
                                  "CHROME_BIN=/bin/false",
                                  "KIVO_LARK_OPEN_BASE_URL=" + fake.BaseURL(),
                                  "NO_PROXY=127.0.0.1,localhost"};
  if (fromFile) {
    const std::string conf = box.root + "/kivo/instances/" + std::to_string(port) + "/conf";
    std::filesystem::create_directories(conf);
    std::ofstream(conf + "/config.local.json")
        << JsonDump(Json{{"lark_app_id", "cli_bench"}, {"lark_app_secret", "secret-bench"},
                         {"lark_notify_receive_id", "ou_dev"}});
  } else {
    env.insert(env.end(), {"LARK_APP_ID=cli_bench", "LARK_APP_SECRET=secret-bench", "LARK_NOTIFY_RECEIVE_ID=ou_dev"});
  }
  const std::vector<std::string> args = {"--port", std::to_string(port), "--no-open"};
  int starts = 0;
  auto start = [&]() -> pid_t {
    const pid_t pid = bench::SpawnQuiet(exe, args, env);
    if (pid <= 0) return -1;
    ++starts;
    const auto limit = Clock::now() + 30s;
    while (!bench::Answers(port) && Clock::now() < limit) std::this_thread::sleep_for(20ms);
    if (!fake.WaitForConnections(starts, 30s)) {
      killAndReap(pid, SIGKILL);
      return -1;
    }
    return pid;
  };

  pid_t pid = start();
  if (pid <= 0) {
    std::fprintf(stderr, "cannot start %s\n", exe.c_str());
    return out;
  }
  for (int i = 0; i < kills; ++i) {
    // Every chat of the round types a command; its reply fills its running card.
    std::vector<std::string> cards;
    for (int c = 0; c < chats; ++c) {
      const uint64_t seq = static_cast<uint64_t>(i * chats + c + 1);
      const std::string command = "echo kill-reply-" + std::to_string(seq);
      fake.SendBinary(bench::ChatMessageFrame(seq, "oc_kill_" + std::to_string(seq), "text", Json{{"text", command}}));
    }
    for (int c = 0; c < chats; ++c) {
      // The round's reply comes once the output fell silent, well after its running card.
      cards.push_back(runningCardOf(fake, "om_" + std::to_string(i * chats + c + 1)));
      if (cards.back().empty()) {
        std::fprintf(stderr, "round %d: no running card\n", i + 1);
        stopService(pid);
        return out;
      }
    }
    auto fillsOne = [cards](const fakes::RecordedRequest& r) {
      return std::any_of(cards.begin(), cards.end(), [&](const std::string& id) { return fillsCard(r, id); });
    };
    fake.HoldNext(kPatchRoute, cards.size(), fillsOne);
    if (!fake.WaitForHeld(cards.size(), 90s)) {
      std::fprintf(stderr, "round %d: the replies' patches never came\n", i + 1);
      stopService(pid);
      return out;
    }
    killAndReap(pid, SIGKILL);
    fake.ReleaseHeld();
    // Each card's cut patch: when it was made and what it carried.
    std::vector<std::pair<Clock::time_point, std::string>> held(cards.size());
    for (const auto& r : fake.Requests(kPatchRoute)) {
      for (size_t c = 0; c < cards.size(); ++c) {
        if (fillsCard(r, cards[c])) held[c] = {r.At, cardText(r)};
      }
    }
    out.cut += static_cast<int>(cards.size());
    const auto restarted = Clock::now();
    pid = start();
    if (pid <= 0) {
      std::fprintf(stderr, "round %d: the service did not start again\n", i + 1);
      return out;
    }
    std::vector<bool> arrived(cards.size(), false);
    size_t missing = cards.size();
    const auto limit = restarted + kResendLimit;
    while (missing > 0 && Clock::now() < limit) {
      for (const auto& r : fake.Requests(kPatchRoute)) {
        for (size_t c = 0; c < cards.size(); ++c) {
          if (!arrived[c] && r.At > held[c].first && fillsCard(r, cards[c]) && cardText(r) == held[c].second) {
            arrived[c] = true;
            --missing;
            out.delays.push_back(bench::Ms(r.At - restarted));
          }
        }
      }
      if (missing > 0) std::this_thread::sleep_for(50ms);
    }
    const int got = static_cast<int>(cards.size() - missing);
    out.resent += got;
    out.killsLosing += missing > 0 ? 1 : 0;
    std::printf("    kill %2d: %d of %zu resent\n", i + 1, got, cards.size());
    std::fflush(stdout);
  }
  stopService(pid);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = argc > 1 ? argv[1] : KIVO_BENCH_KIVO;
  const int kills = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int chats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  bench::BypassProxyForLoopback();
  std::printf("%d kills of %s while the reply cards' patches of %d chats are under way\n", kills, exe.c_str(), chats);
  bool ok = true;
  for (bool fromFile : {true, false}) {
    std::printf("  credentials from the %s:\n", fromFile ? "configuration file" : "environment (baseline)");
    const Figures f = run(exe, kills, chats, fromFile);
    std::printf("  %s: patches cut %d, resent %d, kills that lost one %d; from the restart p50 %.0f ms, max %.0f ms\n",
                fromFile ? "configuration file" : "environment", f.cut, f.resent, f.killsLosing,
                percentile(f.delays, 0.5), percentile(f.delays, 1.0));
    std::fflush(stdout);
    ok = ok && f.cut == kills * chats && f.resent == f.cut;
  }
  return ok ? 0 : 1;
}
