// The hand-over of a bot's card notifier on a settings change, with a
// card-state file of 1,000 cards: the new notifier takes over the state, then
// its first notification patches one card and writes the whole file (twice,
// as every notification does). The platform is a stub that answers at once,
// so the figures are the notifier's own work and the disk. Also measured: a
// cold load of the same file (a restart, or a notifier with new credentials).
//
//   bench_card_state_handover [cards=1000] [rounds=50]

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_loopback.h"
#include "lark/card_notifier.h"

namespace {

using kivo::bench::Clock;
using kivo::bench::Ms;

// Depends on nothing but i, so a second call with the same number gives the same session, chat and
// message ids. The rounds rely on this to hit a card that is already in the file.
kivo::session::WaitingNotification record(int i) {
  kivo::session::WaitingNotification n;
  n.SessionID = "session-" + std::to_string(i);
  n.Name = "build " + std::to_string(i);
  n.Content = std::string(400, 'x') + "\n" + std::string(200, 'y');
  n.MessageID = "om_" + std::to_string(100000 + i);
  n.InputMessageID = "om_in_" + std::to_string(i);
  n.ChatID = "oc_" + std::to_string(i);
  n.UpdateNo = 3;
  n.SnapshotSource = "headless";
  n.AgentOptions = {{"codex", "Codex", "codex", "codex"}, {"claude", "Claude Code", "claude", "claude"}};
  n.WorkspaceOptions = {{"home", "/home/u", true}, {"proj", "/home/u/proj", false}};
  n.AgentContext = kivo::screen::TerminalAgentContext{"/home/u/proj", "gpt-5", "High"};
  return n;
}

// Send replaces the network, so the base URL is never looked up. Token requests are told apart by
// their URL and get a token; other requests get a plain success. Sleep returns at once, so no
// pause of the schedule enters the times.
kivo::lark::LarkAppNotifierOptions stub() {
  kivo::lark::LarkAppNotifierOptions o;
  o.BaseURL = "http://stub.invalid";
  o.Schedule.Send = [](const kivo::HttpRequest& req) -> kivo::Result<kivo::HttpResponse> {
    if (req.url.find("tenant_access_token") != std::string::npos) {
      return kivo::HttpResponse{200, {}, R"({"code":0,"msg":"ok","tenant_access_token":"t-1"})"};
    }
    return kivo::HttpResponse{200, {}, R"({"code":0,"msg":"ok","data":{}})"};
  };
  o.Schedule.Sleep = [](std::chrono::milliseconds) {};
  return o;
}

// Takes the element at the rank rounded down: of 50 values, p50 is index 24 and p99 index 48, the
// second largest. The list must not be empty. It is sorted as a copy, so the caller's order stays.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

// Both arguments must be at least 1: the rounds take a remainder by the number of cards, and the
// percentiles need one value or more.
int main(int argc, char** argv) {
  const int cards = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  auto dir = std::filesystem::temp_directory_path() / ("kivo-bench-cards-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The file name is derived from the same app id that the notifiers below are created with.
  const std::string path = (dir / kivo::lark::CardStateFileName("cli_bench")).string();

  kivo::lark::CardStateData data;
  for (int i = 0; i < cards; ++i) {
    auto n = record(i);
    // Session and chat ids both carry i, so no two records share them.
    data.Latest[kivo::lark::CardStateKey(n.SessionID, n.ChatID)] = n;
  }
  if (kivo::Error err = kivo::lark::SaveCardState(path, data, std::chrono::system_clock::now())) {
    std::fprintf(stderr, "write card state: %s\n", err.message().c_str());
    return 1;
  }
  // The size is read before the rounds, which write the file again, so the figure printed is that
  // of the file as first saved.
  struct stat st {};
  ::stat(path.c_str(), &st);
  std::vector<double> encode;
  for (int r = 0; r < 10; ++r) {
    auto t = Clock::now();
    std::string text = kivo::lark::EncodeCardState(data);
    encode.push_back(Ms(Clock::now() - t));
  }

  std::vector<double> load, takeover, firstNotify;
  // Only a placeholder: the first round replaces it with the notifier that has loaded the file,
  // before anything is taken over from it.
  auto current = kivo::lark::NewLarkAppNotifier("cli_bench", "secret", "ou_dev", true, stub());
  current->SetCardStatePath(path);
  for (int r = 0; r < rounds; ++r) {
    // The snapshot is asked for inside the timed span, so the figure covers having the cards in
    // hand and not just setting the path.
    auto t0 = Clock::now();
    auto cold = kivo::lark::NewLarkAppNotifier("cli_bench", "secret", "ou_dev", true, stub());
    cold->SetCardStatePath(path);
    (void)cold->CardStateSnapshot();
    load.push_back(Ms(Clock::now() - t0));
    if (r == 0) current = cold;

    // Both figures start here: the take-over ends at t2, the first patch at t3. The second
    // therefore includes the first, and also the building of the record in between.
    auto t1 = Clock::now();
    auto next = kivo::lark::NewLarkAppNotifier("cli_bench", "secret", "ou_dev", true, stub());
    next->SetCardStatePath(path);
    next->TakeOverCardState(*current);
    auto t2 = Clock::now();
    // Each round patches the next card and starts over after the last: with 20 cards, round 20 is
    // back at card 0.
    auto n = record(r % cards);
    n.Content = "round " + std::to_string(r);
    // The saved records have number 3, so 4 + r is higher than any number the card had before,
    // also when the rounds come back to it.
    n.UpdateNo = 4 + r;
    auto res = next->NotifyWaiting(n);
    auto t3 = Clock::now();
    if (!res.ok()) {
      std::fprintf(stderr, "notify: %s\n", res.error().message().c_str());
      return 1;
    }
    takeover.push_back(Ms(t2 - t1));
    firstNotify.push_back(Ms(t3 - t1));
    // Makes a chain in which each round takes over from the notifier of the round before, as with
    // settings changed repeatedly. Letting go of the older one falls outside the timed spans.
    current = next;
  }
  std::printf("card-state file: %d cards, %lld bytes, %d rounds\n", cards, static_cast<long long>(st.st_size), rounds);
  std::printf("take-over alone            p50 %8.3f ms  p99 %8.3f ms\n", percentile(takeover, 0.5),
              percentile(takeover, 0.99));
  std::printf("take-over + first patch    p50 %8.3f ms  p99 %8.3f ms  (render, 2 file writes)\n",
              percentile(firstNotify, 0.5), percentile(firstNotify, 0.99));
  std::printf("encoding the state alone     p50 %8.3f ms\n", percentile(encode, 0.5));
  std::printf("cold load of the file      p50 %8.3f ms  p99 %8.3f ms\n", percentile(load, 0.5), percentile(load, 0.99));
  std::filesystem::remove_all(dir);
  return 0;
}
