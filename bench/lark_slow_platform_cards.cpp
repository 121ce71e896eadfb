// Cards of several sessions of one bot against a slow platform: the fake
// answers every request after a delay. Each session runs its rounds on a
// thread of its own, as the card engine does: a running card replied to the
// round's chat message, then the reply patched into it (with the completion
// tip under it), the previous round's card retired by the next round.
// Printed: the whole run's time, each round's time (from its running card to
// its reply), and what one session alone would take, the floor when the
// sessions' cards go out side by side.
//
//   bench_lark_slow_platform_cards [sessions=3] [rounds=3] [delay_ms=500]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_loopback.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/card_notifier.h"
#include "lark/message_registry.h"

namespace {

using kivo::bench::Clock;
using kivo::bench::Ms;
using kivo::session::WaitingNotification;

WaitingNotification record(int session, int round) {
  WaitingNotification n;
  n.SessionID = "sess-" + std::to_string(session);
  n.Name = "build " + std::to_string(session);
  n.ChatID = "oc_bench_" + std::to_string(session);
  n.InputMessageID = "om_in_" + std::to_string(session) + "_" + std::to_string(round);
  n.SnapshotSource = "headless";
  return n;
}

// One round of one session; false when a card failed.
bool round(kivo::lark::LarkAppNotifier& notifier, int session, int r) {
  WaitingNotification running = record(session, r);
  running.Running = true;
  running.Content = "正在执行中，请稍等。";
  auto created = notifier.NotifyWaiting(running);
  if (!created.ok()) {
    std::fprintf(stderr, "session %d round %d: create: %s\n", session, r, created.error().message().c_str());
    return false;
  }
  WaitingNotification reply = record(session, r);
  reply.MessageID = created->MessageID;
  reply.UpdateNo = 1;
  reply.Completed = true;
  reply.Content = "the answer of round " + std::to_string(r);
  auto patched = notifier.NotifyWaiting(reply);
  if (!patched.ok()) {
    std::fprintf(stderr, "session %d round %d: patch: %s\n", session, r, patched.error().message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int delay_ms = argc > 3 ? std::atoi(argv[3]) : 500;
  if (sessions < 1 || rounds < 1 || delay_ms < 0) {
    std::fprintf(stderr, "usage: bench_lark_slow_platform_cards [sessions] [rounds] [delay_ms]\n");
    return 2;
  }
  kivo::bench::BypassProxyForLoopback();
  kivo::fakes::FakeLarkPlatform platform;
  kivo::lark::LarkAppNotifierOptions o;
  o.BaseURL = platform.BaseURL();
  auto notifier = kivo::lark::NewLarkAppNotifier("cli_bench", "secret", "ou_bench", false, o);
  notifier->SetMessageRegistry(std::make_shared<kivo::lark::LarkMessageRegistry>());

  // One session alone, for the floor; then all of them at once.
  platform.SetAnswerDelay(std::chrono::milliseconds(delay_ms));
  const auto alone_start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    if (!round(*notifier, sessions, r)) return 1;
  }
  const double alone = Ms(Clock::now() - alone_start);
  const size_t alone_requests = platform.Requests().size();
  platform.ClearRequests();

  std::mutex mu;
  std::vector<double> per_round;
  bool failed = false;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < sessions; ++s) {
    threads.emplace_back([&, s] {
      for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        const bool ok = round(*notifier, s, r);
        std::lock_guard lk(mu);
        if (!ok) failed = true;
        per_round.push_back(Ms(Clock::now() - t0));
      }
    });
  }
  for (auto& t : threads) t.join();
  const double total = Ms(Clock::now() - start);
  if (failed) return 1;
  std::sort(per_round.begin(), per_round.end());
  std::printf("platform answer delay: %d ms; %d sessions x %d rounds\n", delay_ms, sessions, rounds);
  std::printf("one session alone: %.0f ms for %d rounds (%zu requests)\n", alone, rounds, alone_requests);
  std::printf("all sessions at once: %.0f ms in all (%zu requests)\n", total, platform.Requests().size());
  std::printf("round time: p50 %.0f ms, max %.0f ms\n", per_round[per_round.size() / 2], per_round.back());
  return 0;
}
