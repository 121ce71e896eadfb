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
// run the fake platform held back says so.
// A session types one message per pause before Enter (500 ms), so "typed"
// cannot pass two a second per chat. No browser is on the service's search
// path, so no headless renderer runs: the figures are the chat side's and
// the typing's, not a renderer's.
//
//   bench_chat_throughput [kivo executable] [messages=1000] [rate=200] [chat counts=10,100]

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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_chat_frames.h"
#include "bench_loopback.h"
#include "common/json.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/frame.h"

using namespace std::chrono_literals;
using namespace kivo;

namespace {

using bench::Clock;

#ifndef KIVO_BENCH_KIVO
#define KIVO_BENCH_KIVO "kivo"
#endif

constexpr auto kSettleLimit = 120s;  // every wait of a run ends by itself

struct Sandbox {
  std::string root;
  Sandbox() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-bench-chat-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root + "/home");
    std::filesystem::create_directories(root + "/bin");
    // Autostart's systemctl calls stay off the user's own service manager.
    std::ofstream(root + "/bin/systemctl") << "#!/bin/sh\nexit 0\n";
    ::chmod((root + "/bin/systemctl").c_str(), 0755);
    // The search path holds the shells alone: no browser is found, so no
    // headless renderer is started (a renderer per session would measure
    // the browser), and a round's baseline gives up on one at once.
    for (const char* shell : {"sh", "bash"}) {
      std::error_code ec;
      std::filesystem::create_symlink(std::string("/bin/") + shell, root + "/bin/" + shell, ec);
    }
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string typed() const { return root + "/typed.log"; }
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
};

Figures run(const std::string& exe, int chats, int messages, int rate) {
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
                                  "LARK_APP_ID=cli_bench",
                                  "LARK_APP_SECRET=secret-bench",
                                  "LARK_NOTIFY_RECEIVE_ID=ou_dev",
                                  "KIVO_LARK_OPEN_BASE_URL=" + fake.BaseURL(),
                                  "HEADLESS_SNAPSHOT_TIMEOUT_MS=1",
                                  "NO_PROXY=127.0.0.1,localhost"};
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

  uint64_t seq = 0;
  std::map<uint64_t, Clock::time_point> sentAt;
  auto send = [&](int chat, const std::string& word) {
    ++seq;
    sentAt[seq] = Clock::now();
    const std::string line = "echo " + word + " >> " + box.typed();
    fake.SendBinary(bench::ChatMessageFrame(seq, chatID(chat), "text", Json{{"text", line}}));
  };
  // Every chat's first message makes its session; the load starts once all
  // of them typed it.
  for (int c = 0; c < chats; ++c) send(c, "warm-" + std::to_string(c));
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

  const double serviceCPU0 = ProcessCPUSeconds(pid);
  const double benchCPU0 = OwnCPUSeconds();
  const auto t0 = Clock::now();
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  for (int i = 0; i < messages; ++i) {
    std::this_thread::sleep_until(t0 + gap * i);
    send(i % chats, "m" + std::to_string(i));
  }
  const auto sent = Clock::now();
  out.offered = messages / std::chrono::duration<double>(sent - t0).count();

  // Until every frame is answered and every line typed, or the limit.
  const auto limit = sent + kSettleLimit;
  size_t lines = 0;
  Clock::time_point lastLine = t0;
  Answers answers(fake);
  std::map<uint64_t, Clock::time_point> answered;
  for (;;) {
    // Seldom enough that the count costs the fake platform nothing.
    std::this_thread::sleep_for(200ms);
    answered = answers.Read();
    const size_t now = linesIn(box.typed()) - warm;
    if (now != lines) {
      lines = now;
      lastLine = Clock::now();
    }
    size_t done = 0;
    for (const auto& [s, at] : answered) done += s >= firstSeq ? 1 : 0;
    if ((done >= static_cast<size_t>(messages) && lines >= static_cast<size_t>(messages)) || Clock::now() > limit) {
      break;
    }
  }
  // Up to the last poll: at most 200 ms past the last line, the service idle by then.
  const double serviceCPU = ProcessCPUSeconds(pid) - serviceCPU0;
  const double benchCPU = OwnCPUSeconds() - benchCPU0;
  const double loadSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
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
  stop();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = argc > 1 ? argv[1] : KIVO_BENCH_KIVO;
  const int messages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const int rate = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;
  std::vector<int> chatCounts = {10, 100};
  if (argc > 4) {
    chatCounts.clear();
    std::stringstream list(argv[4]);
    for (std::string item; std::getline(list, item, ',');) chatCounts.push_back(std::max(1, std::atoi(item.c_str())));
  }
  bench::BypassProxyForLoopback();
  std::printf("%d chat messages offered at %d a second into %s\n", messages, rate, exe.c_str());
  std::printf("  %6s  %10s  %12s  %10s  %10s  %8s  %14s  %18s  %14s\n", "chats", "offered/s", "accepted/s",
              "typed/s", "answered", "typed", "answer p50/p99", "kivo CPU ms/msg", "bench CPU ms/msg");
  bool ok = true;
  for (int chats : chatCounts) {
    const Figures f = run(exe, chats, messages, rate);
    std::printf("  %6d  %10.0f  %12.1f  %10.1f  %10zu  %8zu  %6.0f/%.0f ms  %7.2f (%3.0f%% CPU)  %14.2f%s\n", chats,
                f.offered, f.accepted, f.typed, f.answered, f.lines, f.answerP50, f.answerP99, f.serviceCPUms,
                f.serviceCPUshare * 100, f.benchCPUms, f.ok ? "" : "  (not all within the limit)");
    std::fflush(stdout);
    ok = ok && f.ok;
  }
  return ok ? 0 : 1;
}
