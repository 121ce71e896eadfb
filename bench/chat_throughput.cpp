// Chat messages a second into the real service: the kivo executable (a
// temporary HOME and KIVO_HOME, a free loopback port) against the fake
// Feishu/Lark platform of this process, the developer's messages sent at a
// steady rate round a number of group chats, each chat with a shell session
// of its own. Each message appends one line to a file, so the figures are
//   accepted: frames the service answered a second (its frame workers free),
//   typed:    lines the sessions' shells wrote a second,
// each against the rate offered, and how long a frame waited for its answer,
// and what a message cost in CPU time over the load (from the first message
// sent to the last line typed): the service's (every thread of the kivo
// process) and this process's (the fake platform and the sender), so that a
// run the fake platform held back says so. The service's resident memory is
// read when the load starts, when it has been answered and a minute after
// that: what a message grew it by over the run, and what of that is still
// held once the service has been idle for a minute.
// A session types one message per pause before Enter (500 ms), so "typed"
// cannot pass two a second per chat. No browser is on the service's search
// path, so no headless renderer runs: the figures are the chat side's and
// the typing's, not a renderer's.
//
// With --agent each chat's session runs the fake Claude Code of the tests as
// its agent (it appends every line it reads to the file, and its Stop hook
// posts each turn's answer), and a stand-in renderer per session shows the
// agent's screen to the service (plain lines, as the agent prints them). Then
//   typed:    lines the agents read a second,
//   replies:  answers that reached the chat a second, and how many: a card
//             replying to the answer's own message shows it last and was not
//             deleted (goal: every message).
//
//   bench_chat_throughput [kivo executable] [messages=1000] [rate=200] [chat counts=10,100] [--agent]

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_chat_frames.h"
#include "bench_loopback.h"
#include "common/json.h"
#include "e2e/e2e_client.h"
#include "support/service_sandbox.h"
#include "support/stand_in_renderer.h"
#include "fakes/lark/fake_lark_platform.h"
#include "kivo_test_paths.h"
#include "lark/frame.h"

using namespace std::chrono_literals;
using namespace kivo;

namespace {

using bench::Clock;

#ifndef KIVO_BENCH_KIVO
#define KIVO_BENCH_KIVO "kivo"
#endif

constexpr auto kSettleLimit = 120s;  // every wait of a run ends by itself

// The search path holds the shells alone: no browser is found, so no
// headless renderer is started (a renderer per session would measure the
// browser), and a round's baseline gives up on one at once.
struct Sandbox : bench::ServiceSandbox {
  const std::string root;
  Sandbox() : ServiceSandbox("kivo-bench-chat"), root(ServiceSandbox::root()) {}
  std::string typed() const { return root + "/typed.log"; }
  // The fake agent as "claude", with the programs it and its hook run.
  void InstallAgent() {
    std::filesystem::copy_file(std::string(KIVO_SOURCE_DIR) + "/tests/fakes/bin/kivo-fake-claude-turn.sh",
                               root + "/bin/claude");
    ::chmod((root + "/bin/claude").c_str(), 0755);
    for (const char* tool : {"sed", "head", "sleep", "cat"}) LinkProgram(std::string("/usr/bin/") + tool);
    std::filesystem::create_directories(root + "/ws");
  }
};

// The cards as the fake platform holds them: which message each replies to,
// what it shows last, whether it was deleted. A create sent again under its
// idempotency key is the same card.
class ChatCards {
 public:
  void Serve(fakes::FakeLarkPlatform& fake) {
    const std::string prefix = "/open-apis/im/v1/messages/";
    fake.SetHandler("POST /open-apis/im/v1/messages/:message_id/reply", [this, prefix](const fakes::RecordedRequest& r) {
      std::string of = r.Path.substr(prefix.size());
      of = of.substr(0, of.find('/'));
      auto body = JsonParse(r.Body);
      std::string uuid, content;
      bool card = false;
      if (body.ok() && body->is_object()) {
        uuid = body->value("uuid", std::string());
        content = body->value("content", std::string());
        card = body->value("msg_type", std::string()) == "interactive";
      }
      std::string id;
      {
        std::lock_guard lk(mu_);
        if (!uuid.empty() && byKey_.contains(uuid)) {
          id = byKey_[uuid];
        } else {
          id = "om_card_" + std::to_string(++made_);
          if (!uuid.empty()) byKey_[uuid] = id;
          if (card) cards_[id] = Card{of, content, false};
        }
      }
      return ok(Json{{"message_id", id}, {"root_id", ""}, {"parent_id", ""}});
    });
    fake.SetHandler("PATCH /open-apis/im/v1/messages/:message_id", [this, prefix](const fakes::RecordedRequest& r) {
      auto body = JsonParse(r.Body);
      std::lock_guard lk(mu_);
      auto it = cards_.find(r.Path.substr(prefix.size()));
      if (it != cards_.end() && body.ok() && body->is_object()) it->second.shown = body->value("content", std::string());
      return ok(Json::object());
    });
    fake.SetHandler("DELETE /open-apis/im/v1/messages/:message_id", [this, prefix](const fakes::RecordedRequest& r) {
      std::lock_guard lk(mu_);
      auto it = cards_.find(r.Path.substr(prefix.size()));
      if (it != cards_.end()) it->second.deleted = true;
      return ok(Json::object());
    });
  }
  // How many of the answers reached the chat: answer(message id) is the text
  // the card replying to that message must show.
  size_t Reached(const std::map<std::string, std::string>& answers) const {
    std::lock_guard lk(mu_);
    std::set<std::string> reached;
    for (const auto& [id, c] : cards_) {
      auto it = answers.find(c.of);
      if (it != answers.end() && !c.deleted && c.shown.find(it->second) != std::string::npos) reached.insert(c.of);
    }
    return reached.size();
  }
  // The messages whose answer did not reach the chat, with what their cards show last.
  std::vector<std::string> Missing(const std::map<std::string, std::string>& answers) const {
    std::lock_guard lk(mu_);
    std::map<std::string, std::string> shown;
    std::set<std::string> reached;
    for (const auto& [id, c] : cards_) {
      auto it = answers.find(c.of);
      if (it == answers.end()) continue;
      if (!c.deleted && c.shown.find(it->second) != std::string::npos) reached.insert(c.of);
      const size_t at = c.shown.find("claude reply to ");
      shown[c.of] += " " + id + (c.deleted ? "(deleted)" : "") + "=" +
                     (at == std::string::npos ? std::string("no answer") : c.shown.substr(at, 24));
    }
    std::vector<std::string> out;
    for (const auto& [of, answer] : answers) {
      if (!reached.contains(of)) out.push_back(of + " (" + answer + "):" + shown[of]);
    }
    return out;
  }
  size_t Deleted() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& [id, c] : cards_) n += c.deleted ? 1 : 0;
    return n;
  }
  size_t Cards() const {
    std::lock_guard lk(mu_);
    return cards_.size();
  }

 private:
  struct Card {
    std::string of, shown;
    bool deleted = false;
  };
  static fakes::FakeReply ok(Json data) {
    return fakes::FakeReply(200, JsonDump(Json{{"code", 0}, {"msg", "ok"}, {"data", std::move(data)}}));
  }
  mutable std::mutex mu_;
  std::map<std::string, std::string> byKey_;
  std::map<std::string, Card> cards_;
  int made_ = 0;
};

std::string chatID(int i) { return "oc_tp_" + std::to_string(i); }

size_t linesIn(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The answer time of every frame answered so far, by sequence number; the
// client's messages already read are not decoded again.
class Answers {
 public:
  explicit Answers(const fakes::FakeLarkPlatform& fake) : fake_(fake) {}
  const std::map<uint64_t, Clock::time_point>& Read() {
    const auto all = fake_.ClientMessages();
    for (; read_ < all.size(); ++read_) {
      const auto& m = all[read_];
      if (!m.Binary) continue;
      auto f = lark::DecodeFrame(m.Data);
      if (f.ok() && f->Method == lark::kFrameMethodData) at_.emplace(f->SeqID, m.At);
    }
    return at_;
  }

 private:
  const fakes::FakeLarkPlatform& fake_;
  size_t read_ = 0;
  std::map<uint64_t, Clock::time_point> at_;
};

// CPU seconds (user and system) a process has used so far: the service's
// from its stat file, -1 when it cannot be read.
double ProcessCPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted after its ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The resident memory of a process in KiB, from its status file; -1 when it
// cannot be read.
long ProcessRSSKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

constexpr auto kIdleAfterLoad = 60s;  // how long the service idles before memory is read again

double OwnCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Figures {
  bool ok = false;
  double offered = 0, accepted = 0, typed = 0;
  double answerP50 = 0, answerP99 = 0;  // ms from sending a frame to its answer
  double serviceCPUms = 0, benchCPUms = 0;  // CPU ms a message over the load
  double serviceCPUshare = 0;               // the service's CPU seconds a second of the load
  size_t answered = 0, lines = 0;
  // With the agent: answers that reached the chat, a second and in all, and
  // the cards deleted.
  double replied = 0;
  size_t replies = 0, deleted = 0;
  // The service's resident bytes a message: grown from the load's start to
  // its end, and still grown a minute after the end (0 when unread).
  double grownBytes = 0, heldBytes = 0;
};

Figures run(const std::string& exe, int chats, int messages, int rate, bool agent) {
  Figures out;
  fakes::FakeLarkPlatform fake;
  Sandbox box;
  ChatCards cards;
  if (agent) {
    box.InstallAgent();
    cards.Serve(fake);
  }
  const uint16_t port = bench::FreePort();
  std::vector<std::string> env = {"HOME=" + box.root + "/home",
                                  "KIVO_HOME=" + box.root + "/kivo",
                                  "PATH=" + box.root + "/bin",
                                  "SHELL=/bin/bash",
                                  "TERM=xterm-256color",
                                  "LANG=C.UTF-8",
                                  "KIVO_NO_OPEN=1",
                                  "LARK_APP_ID=cli_bench",
                                  "LARK_APP_SECRET=secret-bench",
                                  "LARK_NOTIFY_RECEIVE_ID=ou_dev",
                                  "KIVO_LARK_OPEN_BASE_URL=" + fake.BaseURL(),
                                  "HEADLESS_SNAPSHOT_TIMEOUT_MS=1",
                                  "NO_PROXY=127.0.0.1,localhost"};
  if (agent) {
    env.push_back("KIVO_FAKE_TYPED_LOG=" + box.typed());
    env.push_back("KIVO_WORKSPACE_DIR=" + box.root + "/ws");
  }
  const pid_t pid = bench::SpawnQuiet(exe, {"--port", std::to_string(port), "--no-open"}, env);
  if (pid <= 0) {
    std::fprintf(stderr, "cannot start %s\n", exe.c_str());
    return out;
  }
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    const auto until = Clock::now() + 20s;
    int st = 0;
    while (::waitpid(pid, &st, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  };
  const auto startLimit = Clock::now() + 30s;
  while (!bench::Answers(port) && Clock::now() < startLimit) std::this_thread::sleep_for(20ms);
  if (!fake.WaitForConnections(1, 30s)) {
    std::fprintf(stderr, "the service did not open its long connection\n");
    stop();
    return out;
  }

  // The stand-in renderers sign in with the first password.
  std::string cookie;
  if (agent) {
    const std::string password = "bench horse 42";
    e2e::Reply setup = e2e::Http(port, "POST", "/api/settings/security/setup",
                                 JsonDump(Json{{"password", password}, {"confirm_password", password}}));
    cookie = e2e::CookieOf(setup);
    if (setup.status != 200) {
      std::fprintf(stderr, "the first password was refused: %d\n", setup.status);
      stop();
      return out;
    }
  }

  uint64_t seq = 0;
  std::map<uint64_t, Clock::time_point> sentAt;
  std::map<std::string, std::string> answers;  // by message id, the load's only
  auto send = [&](int chat, const std::string& word) {
    ++seq;
    sentAt[seq] = Clock::now();
    // The agent answers "claude reply to <line>": the full stop keeps m1's
    // answer from matching m10's.
    const std::string line = agent ? word + "." : "echo " + word + " >> " + box.typed();
    fake.SendBinary(bench::ChatMessageFrame(seq, chatID(chat), "text", Json{{"text", line}}));
    return "om_" + std::to_string(seq);
  };
  // Every chat's first message makes its session; the load starts once all
  // of them typed it.
  for (int c = 0; c < chats; ++c) send(c, "warm-" + std::to_string(c));
  std::vector<std::unique_ptr<e2e::StandInRenderer>> renderers;
  if (agent) {
    // Each session gets its renderer as soon as it is listed.
    std::set<std::string> shown;
    const auto listLimit = Clock::now() + kSettleLimit;
    while (shown.size() < static_cast<size_t>(chats) && Clock::now() < listLimit) {
      auto list = JsonParse(e2e::Http(port, "GET", "/api/sessions", "", {{"Cookie", cookie}}).body);
      if (list.ok() && list->is_array()) {
        for (const auto& session : *list) {
          const std::string id = session.value("id", std::string());
          if (id.empty() || !shown.insert(id).second) continue;
          renderers.push_back(std::make_unique<e2e::StandInRenderer>(port, id, cookie));
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  }
  const auto warmLimit = Clock::now() + kSettleLimit;
  while (linesIn(box.typed()) < static_cast<size_t>(chats) && Clock::now() < warmLimit) {
    std::this_thread::sleep_for(50ms);
  }
  const size_t warm = linesIn(box.typed());
  if (warm < static_cast<size_t>(chats)) {
    std::fprintf(stderr, "only %zu of %d chats made their session\n", warm, chats);
    stop();
    return out;
  }
  const uint64_t firstSeq = seq + 1;

  const long rss0 = ProcessRSSKiB(pid);
  const double serviceCPU0 = ProcessCPUSeconds(pid);
  const double benchCPU0 = OwnCPUSeconds();
  const auto t0 = Clock::now();
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  for (int i = 0; i < messages; ++i) {
    std::this_thread::sleep_until(t0 + gap * i);
    const std::string word = "m" + std::to_string(i);
    const std::string id = send(i % chats, word);
    if (agent) answers[id] = "claude reply to " + word + ".";
  }
  const auto sent = Clock::now();
  out.offered = messages / std::chrono::duration<double>(sent - t0).count();

  // Until every frame is answered and every line typed, or the limit.
  const auto limit = sent + kSettleLimit;
  size_t lines = 0, replies = 0;
  Clock::time_point lastLine = t0, lastReply = t0;
  Answers frames(fake);
  std::map<uint64_t, Clock::time_point> answered;
  for (;;) {
    // Seldom enough that the count costs the fake platform nothing.
    std::this_thread::sleep_for(200ms);
    answered = frames.Read();
    const size_t now = linesIn(box.typed()) - warm;
    if (now != lines) {
      lines = now;
      lastLine = Clock::now();
    }
    if (agent) {
      const size_t reached = cards.Reached(answers);
      if (reached != replies) {
        replies = reached;
        lastReply = Clock::now();
      }
    }
    size_t done = 0;
    for (const auto& [s, at] : answered) done += s >= firstSeq ? 1 : 0;
    const bool allReplied = !agent || replies >= static_cast<size_t>(messages);
    if ((done >= static_cast<size_t>(messages) && lines >= static_cast<size_t>(messages) && allReplied) ||
        Clock::now() > limit) {
      break;
    }
  }
  // Up to the last poll: at most 200 ms past the last line, the service idle by then.
  const double serviceCPU = ProcessCPUSeconds(pid) - serviceCPU0;
  const double benchCPU = OwnCPUSeconds() - benchCPU0;
  const double loadSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const long rssLoaded = ProcessRSSKiB(pid);
  out.serviceCPUms = serviceCPU0 < 0 ? -1 : serviceCPU * 1000 / messages;
  out.benchCPUms = benchCPU * 1000 / messages;
  out.serviceCPUshare = serviceCPU0 < 0 ? -1 : serviceCPU / std::max(1e-3, loadSeconds);
  Clock::time_point lastAnswer = t0;
  std::vector<double> waits;
  for (const auto& [s, at] : answered) {
    if (s < firstSeq) continue;
    ++out.answered;
    lastAnswer = std::max(lastAnswer, at);
    waits.push_back(bench::Ms(at - sentAt[s]));
  }
  std::sort(waits.begin(), waits.end());
  if (!waits.empty()) {
    out.answerP50 = waits[waits.size() / 2];
    out.answerP99 = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
  }
  out.lines = lines;
  out.accepted = out.answered / std::max(1e-3, std::chrono::duration<double>(lastAnswer - t0).count());
  out.typed = lines / std::max(1e-3, std::chrono::duration<double>(lastLine - t0).count());
  out.ok = out.answered == static_cast<size_t>(messages) && lines == static_cast<size_t>(messages);
  if (agent) {
    out.replies = replies;
    out.replied = replies / std::max(1e-3, std::chrono::duration<double>(lastReply - t0).count());
    out.deleted = cards.Deleted();
    const std::vector<std::string> missing = cards.Missing(answers);
    for (size_t i = 0; i < missing.size() && i < 5; ++i) std::fprintf(stderr, "  no answer on its card: %s\n", missing[i].c_str());
    out.ok = out.ok && replies == static_cast<size_t>(messages);
  }
  // The renderers stay connected while the service idles, as a user's browser would.
  std::this_thread::sleep_for(kIdleAfterLoad);
  const long rssIdle = ProcessRSSKiB(pid);
  if (rss0 > 0 && rssLoaded > 0 && rssIdle > 0) {
    out.grownBytes = static_cast<double>(rssLoaded - rss0) * 1024 / messages;
    out.heldBytes = static_cast<double>(rssIdle - rss0) * 1024 / messages;
  }
  renderers.clear();
  stop();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool agent = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--agent") {
      agent = true;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  const std::string exe = args.size() > 0 ? args[0] : KIVO_BENCH_KIVO;
  const int messages = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 1000;
  const int rate = args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : 200;
  std::vector<int> chatCounts = {10, 100};
  if (args.size() > 3) {
    chatCounts.clear();
    std::stringstream list(args[3]);
    for (std::string item; std::getline(list, item, ',');) chatCounts.push_back(std::max(1, std::atoi(item.c_str())));
  }
  bench::BypassProxyForLoopback();
  std::printf("%d chat messages offered at %d a second into %s%s\n", messages, rate, exe.c_str(),
              agent ? ", each chat's session running the fake agent" : "");
  std::printf("  %6s  %10s  %12s  %10s  %10s  %8s  %14s  %18s  %14s", "chats", "offered/s", "accepted/s",
              "typed/s", "answered", "typed", "answer p50/p99", "kivo CPU ms/msg", "bench CPU ms/msg");
  if (agent) std::printf("  %10s  %8s  %8s", "replies/s", "replies", "deleted");
  std::printf("  %22s\n", "RSS B/msg grown/held");
  bool ok = true;
  for (int chats : chatCounts) {
    const Figures f = run(exe, chats, messages, rate, agent);
    std::printf("  %6d  %10.0f  %12.1f  %10.1f  %10zu  %8zu  %6.0f/%.0f ms  %7.2f (%3.0f%% CPU)  %14.2f", chats,
                f.offered, f.accepted, f.typed, f.answered, f.lines, f.answerP50, f.answerP99, f.serviceCPUms,
                f.serviceCPUshare * 100, f.benchCPUms);
    if (agent) std::printf("  %10.1f  %8zu  %8zu", f.replied, f.replies, f.deleted);
    std::printf("  %10.0f/%-11.0f", f.grownBytes, f.heldBytes);
    std::printf("%s\n", f.ok ? "" : "  (not all within the limit)");
    std::fflush(stdout);
    ok = ok && f.ok;
  }
  return ok ? 0 : 1;
}
