// The time from an agent's turn-ended report (the Manager call that the
// turn-ended route makes) to the reply card's request at the fake platform,
// p50 and p99 over 200 rounds, through the real card engine on a live session.
//
// The card goes through the real card notifier (card layout, token, create
// request); with "--plain" through a small stand-in that posts the record's
// text with a token fetched once, to show what the notifier itself costs.
//
//   bench_hook_to_card [rounds, default 200] [--plain]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_loopback.h"
#include "cards/screen_card_engine.h"
#include "common/http_client.h"
#include "common/strings.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/card_notifier.h"
#include "session/agent_launch.h"
#include "session/manager.h"
#include "session/shell_launcher.h"
#include "session/shell_words.h"

using namespace std::chrono_literals;
using namespace kivo;
using namespace kivo::session;
using Clock = std::chrono::steady_clock;

namespace {

// Posts each card's text as a new interactive message.
class PostingNotifier final : public WaitingNotifier {
 public:
  // Fetches the token here, before any round is timed, so the rounds pay only for the message
  // request. If the request fails, token_ stays empty and later messages carry a bearer header
  // with no token in it.
  explicit PostingNotifier(std::string base) : base_(std::move(base)) {
    HttpRequest req{"POST", base_ + "/open-apis/auth/v3/tenant_access_token/internal",
                    {{"Content-Type", "application/json; charset=utf-8"}},
                    R"({"app_id":"cli_bench","app_secret":"s"})"};
    auto got = HttpDo(req);
    if (got.ok()) token_ = nlohmann::json::parse(got->body).value("tenant_access_token", "");
  }
  bool Available() const override { return true; }
  Result<WaitingNotificationResult> NotifyWaiting(const WaitingNotification& n) override {
    // The extra pair of braces makes "elements" an array with one object in it, rather than the
    // object itself.
    nlohmann::json card = {{"elements", {{{"tag", "markdown"}, {"content", n.Content}}}}};
    // The card is dumped to a string first, because "content" carries JSON as text inside the JSON
    // body.
    nlohmann::json body = {{"receive_id", "ou_bench"}, {"msg_type", "interactive"}, {"content", card.dump()}};
    HttpRequest req{"POST", base_ + "/open-apis/im/v1/messages?receive_id_type=open_id",
                    {{"Content-Type", "application/json; charset=utf-8"}, {"Authorization", "Bearer " + token_}},
                    body.dump()};
    auto got = HttpDo(req);
    if (!got.ok()) return got.error();
    WaitingNotificationResult r;
    // With exceptions turned off, a body that is not JSON gives a value that is no object. The
    // call then still succeeds, with an empty MessageID.
    auto j = nlohmann::json::parse(got->body, nullptr, false);
    if (j.is_object() && j.contains("data")) r.MessageID = j["data"].value("message_id", "");
    return r;
  }

 private:
  std::string base_;
  std::string token_;
};

// Sessions whose typed "claude" line makes them agent sessions.
class Agents final : public AgentIntegration {
 public:
  Result<AgentLaunchLine> LaunchCommand(const AgentLaunchRequest& req) override { return AgentLaunchLine{req.command, ""}; }
  // A line that is not recognized returns before anything is written, so the agent kind set by an
  // earlier "claude" line survives later input.
  void TrackShellLine(Session& record, const std::string& line, const RecoveryContext&) override {
    AgentLaunchInfo info = RecognizeAgentLaunch(ShellFields(line));
    if (!info.recognized) return;
    record.LastMode = SessionMode::kAgent;
    record.LastAgentKind = info.kind;
    record.LastAgentStartCommand = TrimUnicodeSpace(line);
  }
  void PrepareWorkspaceTrust(const Session&, const std::string&, const std::string&) override {}
  Result<Session> PrepareCodexRecovery(const Session& record) override { return record; }
};

// Sorts its own copy and takes the value at index p times the size, rounded down. With 200 values,
// p = 0.5 reads index 100 and p = 0.99 reads index 198, the second largest. The clamp matters at p
// = 1, where index 200 would lie past the end. v must hold at least one value.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  bool plain = false;
  // The flag and the round count may come in either order; whatever is not "--plain" is read as
  // the count.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--plain") {
      plain = true;
    } else {
      rounds = std::atoi(argv[i]);
    }
  }
  bench::BypassProxyForLoopback();
  fakes::FakeLarkPlatform platform;

  ManagerOptions options;
  // An hour is far longer than the run, so that the card being timed comes from the turn report
  // and not from a waiting timer.
  options.FastWaiting = 1h;
  options.ConservativeWaiting = 1h;
  options.Cards = cards::NewScreenCardEngine();
  options.Agents = std::make_shared<Agents>();
  auto manager = NewManager(nullptr, std::make_shared<ShellLauncher>(), options);
  if (plain) {
    manager->SetNotifier(std::make_shared<PostingNotifier>(platform.BaseURL()));
  } else {
    lark::LarkAppNotifierOptions o;
    o.BaseURL = platform.BaseURL();
    manager->SetNotifier(lark::NewLarkAppNotifier("cli_bench", "secret", "ou_bench", false, std::move(o)));
  }

  auto created = manager->CreateSession(Context::Background(), "bench");
  if (created.err) {
    std::fprintf(stderr, "create: %s\n", created.err.message().c_str());
    return 1;
  }
  const std::string id = created.session.ID;
  (void)manager->UpdateNotifyOnWaiting(Context::Background(), id, true);
  auto rt = manager->GetRuntime(id);
  // The line is recorded without being written to the shell, so no claude program has to be
  // installed. It must come before the rounds, whose reports are for an agent session.
  rt->RecordShellCommandForRecovery("claude");
  const std::string route = "POST /open-apis/im/v1/messages";

  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    // Drops the previous round's card request. Without this, the wait below would be met at once
    // by the old request, and index 0 would give a time from before this round's start.
    platform.ClearRequests();
    // Each round has its own input, "r0", "r1" and so on, ended by a carriage return as the Enter
    // key sends it. It is written before the clock starts, so its cost is not counted.
    if (rt->WriteInput("r" + std::to_string(i) + "\r")) return 1;
    const auto start = Clock::now();
    // The recovery key is read afresh from the runtime in each round. That snapshot falls after
    // the start time, so its small cost is part of the result.
    auto reply = manager->CompleteAgentTurnForTurn(Context::Background(), id, rt->Snapshot().RecoveryKey,
                                                   "0190a6f2-1111-7222-8333-944455556666", "",
                                                   "answer of round " + std::to_string(i), std::nullopt);
    if (!reply.accepted) {
      std::fprintf(stderr, "round %d: report refused: %s\n", i, reply.err.message().c_str());
      return 1;
    }
    if (!platform.WaitForRequests(route, 1, 10s)) {
      std::fprintf(stderr, "round %d: no card\n", i);
      return 1;
    }
    // Uses the time stamped on the recorded request, not the time this thread woke from the wait,
    // so the wake-up delay stays out of the figure.
    ms.push_back(bench::Ms(platform.Requests(route)[0].At - start));
    // The next round's input must not race the bookkeeping after the send.
    std::this_thread::sleep_for(20ms);
  }
  std::printf("%s: hook report -> reply card request at the fake, %d rounds: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              plain ? "stand-in notifier" : "card notifier", rounds, Percentile(ms, 0.5), Percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
  manager->Shutdown();
  return 0;
}
