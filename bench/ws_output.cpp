// The terminal WebSocket under load, on loopback: `cat` of a 64 MiB file in a
// live session to one WebSocket viewer, beside a bare forkpty read loop of the
// same cat; the round trip of one typed byte to its echo on an idle session
// and while another session floods its viewer, beside the same round trip on
// a bare pseudo-terminal; what 1, 100 and 500 viewers of one session cost
// the service, and what stays once they leave; and a slow viewer (1 MiB/s)
// beside a fast one; and 20 sessions, each with a viewer, on one store beside
// the same without a store. The judged figures come last: the output's
// ratio to the bare loop, the keystroke round trip beside its reference (the
// bare echo plus one loopback WebSocket round trip), and how far the ratio
// falls while busy loops take every processor this program may run on.
//
//   bench_ws_output           everything, idle and under load
//   bench_ws_output output    only the judged figures, idle
//   bench_ws_output load      only the judged figures, under load
//   bench_ws_output both      only the judged figures, idle and under load
//   bench_ws_output viewers   only the viewers' memory

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <pty.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/multi_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/json.h"
#include "httpapi/config_service.h"
#include "httpapi/http_server.h"
#include "httpapi/security_config_service.h"
#include "httpapi/server.h"
#include "httpapi/settings_password.h"
#include "httpapi/settings_session.h"
#include "session/manager.h"
#include "session/runtime_session.h"
#include "session/shell_launcher.h"
#include "store/sqlite_store.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 64u << 20;
constexpr int kOutputRounds = 3;
constexpr int kKeystrokes = 2000;
constexpr int kLine = 100;  // keystrokes before an untimed Enter keeps the line short
constexpr int kViewers = 500;
constexpr double kSlowBytesPerSecond = 1 << 20;
constexpr int kSessions = 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double MiB(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

bool WriteFile(const std::string& path) {
  std::string line(79, 'k');
  line += '\n';
  std::ofstream out(path, std::ios::binary);
  for (size_t n = 0; n < kFileSize; n += line.size()) {
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  return static_cast<bool>(out);
}

// ----- the bare pseudo-terminal -----

pid_t ForkPty(int& master, const std::vector<std::string>& argv) {
  winsize ws{};
  ws.ws_col = 120;
  ws.ws_row = 36;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

bool BareCat(const std::string& file, double& seconds, size_t& bytes) {
  std::vector<char> buf(8 << 10);  // the session's own read size
  auto start = Clock::now();
  int master = -1;
  pid_t pid = ForkPty(master, {"cat", file});
  if (pid < 0) return false;
  bytes = 0;
  while (true) {
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n <= 0) break;  // EIO once cat has exited and the slave is closed
    bytes += static_cast<size_t>(n);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  seconds = Seconds(Clock::now() - start);
  ::close(master);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool BareEcho(std::vector<double>& rtts) {
  int master = -1;
  pid_t pid = ForkPty(master, {"cat"});
  if (pid < 0) return false;
  char c = 0;
  for (int i = 0; i < kKeystrokes; ++i) {
    if (i % kLine == 0 && i > 0) {
      if (::write(master, "\r", 1) != 1) return false;
      for (std::string got; got.find('\n') == std::string::npos;) {
        if (::read(master, &c, 1) != 1) return false;
        got += c;
      }
    }
    auto start = Clock::now();
    if (::write(master, "a", 1) != 1) return false;
    do {
      if (::read(master, &c, 1) != 1) return false;
    } while (c != 'a');
    rtts.push_back(Seconds(Clock::now() - start));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return true;
}


// One loopback WebSocket round trip, the reference a keystroke is judged by
// beside the bare echo: a message the size of a typed key's to a Beast echo
// server on a thread of this program, and the one-byte answer back.
bool WebSocketEcho(std::vector<double>& rtts) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  std::thread server([&] {
    beast::error_code ec;
    tcp::socket sock(ioc);
    acceptor.accept(sock, ec);
    if (ec) return;
    sock.set_option(tcp::no_delay(true), ec);
    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.accept(ec);
    beast::flat_buffer buf;
    while (!ec) {
      buf.clear();
      ws.read(buf, ec);
      if (ec) break;
      ws.text(true);
      ws.write(net::buffer("a", 1), ec);
    }
  });
  bool ok = true;
  {
    net::io_context cioc;
    websocket::stream<tcp::socket> ws(cioc);
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws.next_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
    const std::string key = R"({"type":"input","data":"a"})";
    beast::flat_buffer buf;
    for (int i = 0; i < kKeystrokes && !ec; ++i) {
      auto start = Clock::now();
      ws.text(true);
      ws.write(net::buffer(key), ec);
      buf.clear();
      if (!ec) ws.read(buf, ec);
      if (!ec) rtts.push_back(Seconds(Clock::now() - start));
    }
    ok = !ec;
    ws.close(websocket::close_code::normal, ec);
  }
  server.join();
  return ok && !rtts.empty();
}

// A CPU load of this program's own making: one busy process per processor
// this program may run on, each of them allowed on all of them, at the
// same priority as the program. They end with the load, or with the program.
class BusyLoad {
 public:
  void Start() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 1;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = std::max(1, CPU_COUNT(&set));
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  int Processes() const { return static_cast<int>(pids_.size()); }
  void Stop() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }
  ~BusyLoad() { Stop(); }

 private:
  std::vector<pid_t> pids_;
};

// Context switches of this whole process so far (every thread).
long ContextSwitches() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

// ----- the service -----

class Settings final : public kivo::httpapi::ConfigService,
                       public kivo::httpapi::SecurityConfigService {
 public:
  explicit Settings(std::string hash) : record_{std::move(hash), false, 1} {}
  kivo::httpapi::RuntimeConfig GetRuntimeConfig() override {
    kivo::httpapi::RuntimeConfig cfg;
    cfg.AgentKind = "shell";
    cfg.AgentCommand = "bash";
    return cfg;
  }
  kivo::Result<kivo::httpapi::RuntimeConfig> UpdateRuntimeConfig(
      const kivo::httpapi::RuntimeConfig& cfg) override {
    return cfg;
  }
  bool OnboardingCompleted() override { return true; }
  kivo::httpapi::SettingsSecurity GetSettingsSecurity() override { return record_; }
  kivo::Error UpdateSettingsSecurity(const kivo::httpapi::SettingsSecurity&) override {
    return kivo::Error();
  }
  kivo::Result<bool> InitializeSettingsSecurity(const kivo::httpapi::SettingsSecurity&) override {
    return false;
  }

 private:
  kivo::httpapi::SettingsSecurity record_;
};

// A viewer over Beast's synchronous client.
class Viewer {
 public:
  bool Connect(uint16_t port, const std::string& target, const std::string& cookie) {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    ws_.next_layer().set_option(tcp::no_delay(true), ec);
    ws_.set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& req) { req.set("Cookie", cookie); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    ws_.read_message_max(64u << 20);
    return !ec;
  }
  bool Type(const std::string& data) {
    kivo::Json j = kivo::Json::object();
    j["type"] = "input";
    j["data"] = data;
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(kivo::JsonDump(j)), ec);
    return !ec;
  }
  // The close frame's code and reason once Read failed on it.
  int CloseCode() const { return ws_.reason().code; }
  std::string CloseReason() const { return std::string(ws_.reason().reason.c_str()); }
  // One message's bytes, or false when the connection ended.
  bool Read(std::string& out) {
    buffer_.clear();
    beast::error_code ec;
    ws_.read(buffer_, ec);
    if (ec) return false;
    out = beast::buffers_to_string(buffer_.data());
    return true;
  }
  // Reads until needle shows up; counts the bytes read on the way.
  bool ReadUntil(const std::string& needle, size_t& bytes) {
    std::string tail, msg;
    while (true) {
      if (!Read(msg)) return false;
      bytes += msg.size();
      tail += msg;
      if (tail.find(needle) != std::string::npos) return true;
      if (tail.size() > needle.size()) tail.erase(0, tail.size() - needle.size());
    }
  }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  beast::flat_buffer buffer_;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Service {
  std::shared_ptr<kivo::session::Store> store;
  std::shared_ptr<kivo::session::Manager> manager;
  std::shared_ptr<kivo::httpapi::Server> server;
  std::unique_ptr<kivo::httpapi::HttpServer> http;
  std::string cookie;
  ~Service() {
    if (http) (void)http->Shutdown(kivo::httpapi::HttpServer::Clock::now() + std::chrono::seconds(5));
    http.reset();
    if (manager) manager->Shutdown();
  }
};

bool StartService(const std::string& dir, bool with_store, Service& svc) {
  std::shared_ptr<kivo::session::Store> store;
  if (with_store) {
    auto opened = kivo::store::SQLite::Open(dir + "/kivo.db");
    if (!opened) {
      std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
      return false;
    }
    store = std::move(*opened);
  }
  auto launcher = std::make_shared<kivo::session::ShellLauncher>();
  launcher->Command = "/bin/bash";
  launcher->Args = {"--norc", "--noprofile", "-i"};
  launcher->Dir = dir;
  svc.store = store;
  svc.manager = kivo::session::NewManager(store, launcher);
  auto hash = kivo::httpapi::HashSettingsPassword("bench password");
  if (!hash) return false;
  auto settings = std::make_shared<Settings>(*hash);
  auto server = kivo::httpapi::NewServer(svc.manager, dir + "/uploads", settings);
  if (!server) return false;
  svc.server = *server;
  auto http = kivo::httpapi::HttpServer::Listen("127.0.0.1", 0, svc.server->GetHandler());
  if (!http) return false;
  svc.http = std::move(*http);
  svc.http->Start();
  const int64_t expiry = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() +
                         3600;
  svc.cookie = std::string(kivo::httpapi::kSettingsSessionCookie) + "=" +
               kivo::httpapi::SignSettingsSession(*hash, false, 1, expiry,
                                                  "benchnonce-benchnonce-benchnonce");
  return true;
}

// A new session with one viewer that has seen the shell's first prompt.
bool OpenSession(Service& svc, const std::string& name, Viewer& viewer, std::string* id = nullptr) {
  auto created = svc.manager->CreateSession(kivo::Context::Background(), name);
  if (created.err) {
    std::fprintf(stderr, "session: %s\n", created.err.message().c_str());
    return false;
  }
  if (!viewer.Connect(svc.http->Port(), "/api/sessions/" + created.session.ID + "/ws", svc.cookie)) {
    return false;
  }
  if (id != nullptr) *id = created.session.ID;
  size_t ignored = 0;
  return viewer.Type("PS1='$ '; echo READY-$((40+2))\r") && viewer.ReadUntil("READY-42", ignored);
}

struct Figures {
  double seconds = 1e9;
  size_t bytes = 0;
  long switches = 0;  // the process's context switches during the best round
  std::vector<double> rtt;
  std::vector<double> rtt_flood;  // while another session floods its viewer
};

// Keystrokes typed into cat with the terminal's own echo: each comes back.
bool TypeKeys(Viewer& typist, std::vector<double>& rtt) {
  size_t ignored = 0;
  // The first key waits for output of the command line, never for an echo of
  // it: a line typed before the prompt is echoed by the terminal before bash
  // reads it, and bash's line editor keeps the terminal's echo off until it
  // has taken the line, so a key typed on the strength of either echo can
  // reach cat unechoed, and its echo would be waited for in vain. The line's
  // output comes once bash has turned the echo back on.
  if (!typist.Type("echo CAT-$((2+2)); cat >/dev/null\r") || !typist.ReadUntil("CAT-4", ignored)) return false;
  for (int i = 0; i < kKeystrokes; ++i) {
    if (i % kLine == 0 && i > 0 && !(typist.Type("\r") && typist.ReadUntil("\n", ignored))) return false;
    auto start = Clock::now();
    if (!typist.Type("a") || !typist.ReadUntil("a", ignored)) return false;
    rtt.push_back(Seconds(Clock::now() - start));
  }
  // The end of file on an empty line ends cat; after the keys of a line it
  // would only hand them over, and the next command line would go to cat.
  return typist.Type("\r\x04");
}

// Output and keystrokes through one service; false when a run failed.
bool MeasureService(const std::string& dir, const std::string& file, bool with_store, Figures& f) {
  Service svc;
  if (!StartService(dir, with_store, svc)) return false;
  for (int round = 0; round < kOutputRounds; ++round) {
    Viewer viewer;
    if (!OpenSession(svc, "output " + std::to_string(round), viewer)) return false;
    size_t got = 0;
    const long switches = ContextSwitches();
    auto start = Clock::now();
    if (!viewer.Type("cat " + file + "; echo CAT-DONE-$((1+1))\r") ||
        !viewer.ReadUntil("CAT-DONE-2", got)) {
      return false;
    }
    double s = Seconds(Clock::now() - start);
    if (s < f.seconds) f.seconds = s, f.bytes = got, f.switches = ContextSwitches() - switches;
  }
  Viewer typist;
  if (!OpenSession(svc, "keys", typist)) return false;
  if (!TypeKeys(typist, f.rtt)) return false;
  // The same while another session's shell floods its own viewer.
  Viewer flooded;
  if (!OpenSession(svc, "flood", flooded)) return false;
  std::atomic<bool> typing{true};
  if (!flooded.Type("while :; do cat " + file + "; done\r")) return false;
  std::thread reader([&] {
    std::string msg;
    while (typing && flooded.Read(msg)) {
    }
  });
  const bool typed = TypeKeys(typist, f.rtt_flood);
  typing = false;
  (void)flooded.Type("\x03");
  reader.join();
  return typed;
}

void PrintOutput(const char* what, double seconds, size_t bytes, size_t expected) {
  std::printf("  %-34s: %7.1f MiB/s  (%.1f MiB in %.3f s", what, MiB(bytes) / seconds, MiB(bytes),
              seconds);
  if (expected != 0) {
    std::printf("; %.1f%% of the bytes arrived", 100.0 * static_cast<double>(bytes) /
                                                      static_cast<double>(expected));
  }
  std::printf(")\n");
}

void PrintRtt(const char* what, const std::vector<double>& rtt) {
  std::printf("  %-34s: p50 %7.1f us  p99 %7.1f us\n", what, Percentile(rtt, 0.5) * 1e6,
              Percentile(rtt, 0.99) * 1e6);
}

struct ProcessFigures {
  long threads = 0;
  long fds = 0;
  long rss_kib = 0;
};

ProcessFigures Measure() {
  ProcessFigures p;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++p.threads;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++p.fds;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) p.rss_kib = std::stol(line.substr(6));
  }
  return p;
}

// The viewers of the viewer-memory run live in a process of their own (this
// program with --viewers-client), so that the service's figures are its own.
// Each one keeps nothing of what it has read.
class LeanViewer {
 public:
  bool Connect(uint16_t port, const std::string& target, const std::string& cookie) {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    ws_.set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& req) { req.set("Cookie", cookie); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    ws_.read_message_max(64u << 20);
    return !ec;
  }
  // One whole message, added to text.
  bool ReadMessage(std::string& text) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return false;
    text += beast::buffers_to_string(buffer.data());
    return true;
  }
  // Reads until needle shows up, keeping only the last few bytes read.
  bool ReadUntil(const std::string& needle) {
    std::string tail;
    while (true) {
      if (!ReadMessage(tail)) return false;
      if (tail.find(needle) != std::string::npos) return true;
      if (tail.size() > needle.size()) tail.erase(0, tail.size() - needle.size());
    }
  }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
};

// Commands on standard input, one answer line each on standard output:
// "open N" (N more viewers, 16 connecting at once, each reading the output
// so far), "await MARKER" (every viewer reads up to it), "close" (all leave).
int ViewersClient(uint16_t port, const std::string& target, const std::string& cookie) {
  // What the service had open stays its own: a copy here would keep its
  // connections and terminals open past their end.
  ::close_range(3, ~0U, 0);
  std::vector<std::unique_ptr<LeanViewer>> viewers;
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd.rfind("open ", 0) == 0) {
      const int n = std::atoi(cmd.c_str() + 5);
      const size_t first = viewers.size();
      for (int i = 0; i < n; ++i) viewers.push_back(std::make_unique<LeanViewer>());
      std::atomic<size_t> next{first};
      std::atomic<int> failed{0};
      std::vector<std::thread> openers;
      for (int t = 0; t < 16; ++t) {
        openers.emplace_back([&] {
          for (size_t i = next++; i < viewers.size(); i = next++) {
            std::string first;
            if (!viewers[i]->Connect(port, target, cookie) || !viewers[i]->ReadMessage(first)) ++failed;
          }
        });
      }
      for (auto& t : openers) t.join();
      std::cout << "opened " << failed.load() << std::endl;
    } else if (cmd.rfind("await ", 0) == 0) {
      const std::string marker = cmd.substr(6);
      std::atomic<size_t> next{0};
      std::atomic<int> reached{0};
      std::vector<std::thread> readers;
      for (int t = 0; t < 16; ++t) {
        readers.emplace_back([&] {
          for (size_t i = next++; i < viewers.size(); i = next++) {
            if (viewers[i]->ReadUntil(marker)) ++reached;
          }
        });
      }
      for (auto& t : readers) t.join();
      std::cout << "reached " << reached.load() << std::endl;
    } else if (cmd == "close") {
      viewers.clear();
      std::cout << "closed" << std::endl;
    }
  }
  return 0;
}

// The viewers' process, spoken to over two pipes.
class ViewersProcess {
 public:
  bool Start(uint16_t port, const std::string& target, const std::string& cookie) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> args = {exe, "--viewers-client", std::to_string(port), target, cookie};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const bool ok = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    return ok;
  }
  ~ViewersProcess() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // The answer line to the command.
  std::string Ask(const std::string& cmd) {
    std::fprintf(to_, "%s\n", cmd.c_str());
    std::fflush(to_);
    char line[128] = {};
    if (std::fgets(line, sizeof line, from_) == nullptr) return "";
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// 1, 100 and 500 viewers of one session with a full 1 MiB output tail,
// connected by 16 threads at once from a process of their own: the
// service's resident memory per viewer while they are connected, and what
// stays of it once they have left.
bool MeasureViewers(const std::string& dir, const std::string& file) {
  Service svc;
  if (!StartService(dir, false, svc)) return false;
  Viewer first;
  std::string id;
  if (!OpenSession(svc, "many", first, &id)) return false;
  size_t ignored = 0;
  // A full 1 MiB of output for every newcomer.
  if (!first.Type("head -c 2000000 " + file + "; echo FILLED-$((2+2))\r") ||
      !first.ReadUntil("FILLED-4", ignored)) {
    return false;
  }
  ViewersProcess client;
  if (!client.Start(svc.http->Port(), "/api/sessions/" + id + "/ws", svc.cookie)) return false;
  bool all = true;
  std::printf("viewers of one session with a 1 MiB output tail (16 connecting at once, from another process)\n");
  std::printf("  %8s  %8s  %10s  %14s  %14s  %12s  %18s\n", "viewers", "failed", "connect s", "threads/viewer",
              "fds/viewer", "RSS/viewer", "RSS kept after");
  for (int n : {1, 100, kViewers}) {
    const ProcessFigures before = Measure();
    auto start = Clock::now();
    const std::string opened = client.Ask("open " + std::to_string(n));
    const double connect_seconds = Seconds(Clock::now() - start);
    const int failed = opened.rfind("opened ", 0) == 0 ? std::atoi(opened.c_str() + 7) : n;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const ProcessFigures after = Measure();
    // Everybody still gets what comes next.
    const std::string marker = "ALL" + std::to_string(n) + "-DONE";
    if (!first.Type("echo ALL$((" + std::to_string(n) + "+0))-DONE\r") || !first.ReadUntil(marker, ignored)) {
      return false;
    }
    const std::string reached = client.Ask("await " + marker);
    if (client.Ask("close") != "closed") return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ProcessFigures left = Measure();
    std::printf("  %8d  %8d  %10.3f  %14.3f  %14.3f  %8.1f KiB  %10.1f KiB/viewer  (%s)\n", n, failed,
                connect_seconds, static_cast<double>(after.threads - before.threads) / n,
                static_cast<double>(after.fds - before.fds) / n,
                static_cast<double>(after.rss_kib - before.rss_kib) / n,
                static_cast<double>(left.rss_kib - before.rss_kib) / n, reached.c_str());
    all = all && failed == 0 && reached == "reached " + std::to_string(n);
  }
  return all;
}

// A slow viewer (1 MiB/s) beside a fast one during a cat of the file.
bool MeasureSlowViewer(const std::string& dir, const std::string& file, double bare_seconds,
                       size_t bare_bytes) {
  Service svc;
  if (!StartService(dir, true, svc)) return false;
  Viewer fast;
  std::string id;
  if (!OpenSession(svc, "slow and fast", fast, &id)) return false;
  Viewer slow;
  if (!slow.Connect(svc.http->Port(), "/api/sessions/" + id + "/ws", svc.cookie)) return false;
  size_t slow_bytes = 0;
  std::thread slow_reader([&] {
    auto start = Clock::now();
    std::string msg;
    while (slow.Read(msg)) {
      slow_bytes += msg.size();
      auto due = start + std::chrono::duration<double>(static_cast<double>(slow_bytes) / kSlowBytesPerSecond);
      std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
    }
  });
  size_t got = 0;
  auto start = Clock::now();
  const bool ok = fast.Type("cat " + file + "; echo CAT-DONE-$((1+1))\r") && fast.ReadUntil("CAT-DONE-2", got);
  const double s = Seconds(Clock::now() - start);
  slow_reader.join();
  std::printf("slow viewer (1 MiB/s) beside a fast one, cat of the file, store on\n");
  PrintOutput("fast viewer", s, got, bare_bytes);
  std::printf("  %-34s: %.2f x the bare loop\n", "fast viewer", (MiB(got) / s) / (MiB(bare_bytes) / bare_seconds));
  std::printf("  %-34s: closed with %d \"%s\" after %.1f MiB\n", "slow viewer", slow.CloseCode(),
              slow.CloseReason().c_str(), MiB(slow_bytes));
  return ok;
}

struct ManyFigures {
  double seconds = 0;
  size_t bytes = 0;
  double least_arrived = 0;  // the share of the bare loop's bytes at the viewer that got the least
};

// kSessions sessions of one service, each with a viewer, all catting the file
// at once. With a store, the run ends once the store holds every byte too.
bool MeasureMany(const std::string& dir, const std::string& file, bool with_store, size_t bare_bytes,
                 ManyFigures& f) {
  Service svc;
  if (!StartService(dir, with_store, svc)) return false;
  std::vector<std::unique_ptr<Viewer>> viewers(kSessions);
  std::vector<std::string> ids(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    viewers[i] = std::make_unique<Viewer>();
    if (!OpenSession(svc, "many " + std::to_string(i), *viewers[i], &ids[i])) {
      std::fprintf(stderr, "session %d did not open\n", i);
      return false;
    }
  }
  std::vector<size_t> got(kSessions, 0);
  std::atomic<int> failed{0};
  auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < kSessions; ++i) {
    readers.emplace_back([&, i] {
      if (!viewers[i]->Type("cat " + file + "; echo CAT-DONE-$((1+1))\r") ||
          !viewers[i]->ReadUntil("CAT-DONE-2", got[i])) {
        std::fprintf(stderr, "viewer %d: ended after %zu bytes with %d \"%s\"\n", i, got[i],
                     viewers[i]->CloseCode(), viewers[i]->CloseReason().c_str());
        ++failed;
      }
    });
  }
  for (auto& t : readers) t.join();
  if (failed != 0) return false;
  if (svc.store) {
    for (const auto& id : ids) {
      auto rt = svc.manager->GetRuntime(id);
      if (!rt) return false;
      const int64_t shown = rt->Snapshot().HistorySize;
      for (;;) {
        auto stored = svc.store->GetSession(kivo::Context::Background(), id);
        if (stored && stored->found && stored->value.HistorySize >= shown) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  f.seconds = Seconds(Clock::now() - start);
  f.bytes = 0;
  f.least_arrived = 1e9;
  for (size_t n : got) {
    f.bytes += n;
    f.least_arrived = std::min(f.least_arrived, static_cast<double>(n) / static_cast<double>(bare_bytes));
  }
  return true;
}

bool MeasureManySessions(const std::string& dir, const std::string& file, size_t bare_bytes) {
  ManyFigures stored, memory;
  if (!MeasureMany(dir, file, true, bare_bytes, stored) || !MeasureMany(dir, file, false, bare_bytes, memory)) {
    return false;
  }
  std::printf("%d sessions, each with a viewer, all catting the file at once\n", kSessions);
  for (const auto& [what, m] : {std::pair<const char*, const ManyFigures&>{"one SQLite store", stored},
                                std::pair<const char*, const ManyFigures&>{"no store", memory}}) {
    std::printf("  %-34s: %7.1f MiB/s  (%.1f MiB in %.3f s; the least at a viewer: %.1f%% of the bytes)\n", what,
                MiB(m.bytes) / m.seconds, MiB(m.bytes), m.seconds, 100.0 * m.least_arrived);
  }
  std::printf("  %-34s: %.2f x no store\n", "one SQLite store",
              (MiB(stored.bytes) / stored.seconds) / (MiB(memory.bytes) / memory.seconds));
  return true;
}

// The figures the output path is judged by, from one sitting.
struct Judged {
  double bare_rate = 0;  // MiB/s
  size_t bare_bytes = 0;
  double bare_seconds = 0;
  Figures stored, memory;
  std::vector<double> bare_rtt, ws_rtt;
  double StoredRatio() const { return (MiB(stored.bytes) / stored.seconds) / bare_rate; }
  double MemoryRatio() const { return (MiB(memory.bytes) / memory.seconds) / bare_rate; }
  // The bare echo plus one loopback WebSocket round trip, at the median.
  double ReferenceP50() const { return Percentile(bare_rtt, 0.5) + Percentile(ws_rtt, 0.5); }
};

bool MeasureJudged(const std::string& dir, const std::string& file, const char* label, Judged& j) {
  double bare_seconds = 1e9;
  size_t bare_bytes = 0;
  for (int round = 0; round < kOutputRounds; ++round) {
    double s = 0;
    size_t b = 0;
    if (!BareCat(file, s, b)) return false;
    if (s < bare_seconds) bare_seconds = s, bare_bytes = b;
  }
  if (!BareEcho(j.bare_rtt) || !WebSocketEcho(j.ws_rtt)) return false;
  if (!MeasureService(dir, file, true, j.stored) || !MeasureService(dir, file, false, j.memory)) return false;
  j.bare_seconds = bare_seconds;
  j.bare_bytes = bare_bytes;
  j.bare_rate = MiB(bare_bytes) / bare_seconds;
  std::printf("output: cat of a %zu MiB file (80-byte lines), best of %d, %s\n", kFileSize >> 20, kOutputRounds,
              label);
  PrintOutput("bare forkpty read loop", bare_seconds, bare_bytes, 0);
  PrintOutput("WebSocket viewer, SQLite store", j.stored.seconds, j.stored.bytes, bare_bytes);
  PrintOutput("WebSocket viewer, no store", j.memory.seconds, j.memory.bytes, bare_bytes);
  std::printf("  %-34s: %.0f / %.0f a MiB (store on / off; this process, viewer included)\n", "context switches",
              static_cast<double>(j.stored.switches) / MiB(j.stored.bytes),
              static_cast<double>(j.memory.switches) / MiB(j.memory.bytes));
  std::printf("keystroke round trip: %d keystrokes, one byte typed to its echo, idle session, %s\n", kKeystrokes,
              label);
  PrintRtt("bare pseudo-terminal", j.bare_rtt);
  PrintRtt("loopback WebSocket echo", j.ws_rtt);
  PrintRtt("WebSocket, SQLite store", j.stored.rtt);
  PrintRtt("WebSocket, no store", j.memory.rtt);
  std::printf("keystroke round trip while another session floods its viewer, %s\n", label);
  PrintRtt("WebSocket, SQLite store", j.stored.rtt_flood);
  PrintRtt("WebSocket, no store", j.memory.rtt_flood);
  std::printf("ratios (%s): store on %.2f x bare, store off %.2f x bare\n", label, j.StoredRatio(), j.MemoryRatio());
  return true;
}

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

// The last lines: each goal, its figure and whether it is met.
void PrintJudged(const Judged* idle, const Judged* loaded, int load_processes) {
  std::printf("judged figures\n");
  for (const auto& [label, j] : {std::pair<const char*, const Judged*>{"idle", idle}, {"under load", loaded}}) {
    if (j == nullptr) continue;
    std::printf("  long lines, store on, %-10s: %.2f x bare (store off %.2f x); goal >= 0.90: %s\n", label,
                j->StoredRatio(), j->MemoryRatio(), Verdict(j->StoredRatio() >= 0.9));
  }
  if (idle != nullptr) {
    const double p50 = Percentile(idle->stored.rtt, 0.5);
    const double ref = idle->ReferenceP50();
    std::printf("  keystroke p50, store on         : %.1f us; bare echo + WebSocket round trip %.1f us "
                "(%.1f + %.1f); goal <= +100 us: %s (%+.1f us)\n",
                p50 * 1e6, ref * 1e6, Percentile(idle->bare_rtt, 0.5) * 1e6, Percentile(idle->ws_rtt, 0.5) * 1e6,
                Verdict(p50 <= ref + 100e-6), (p50 - ref) * 1e6);
    const double p99 = Percentile(idle->stored.rtt, 0.99);
    const double p99_flood = Percentile(idle->stored.rtt_flood, 0.99);
    std::printf("  keystroke p99, store on, idle   : %.1f us; goal < 2000 us: %s\n", p99 * 1e6,
                Verdict(p99 < 2e-3));
    std::printf("  keystroke p99, another floods   : %.1f us; goal < 5000 us: %s\n", p99_flood * 1e6,
                Verdict(p99_flood < 5e-3));
  }
  if (idle != nullptr && loaded != nullptr) {
    const double fall = (idle->StoredRatio() - loaded->StoredRatio()) / idle->StoredRatio();
    std::printf("  ratio under load (%d busy processes): %.2f against %.2f idle, a fall of %.0f%%; goal <= 10%%: %s\n",
                load_processes, loaded->StoredRatio(), idle->StoredRatio(), 100.0 * fall, Verdict(fall <= 0.10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--viewers-client") {
    return ViewersClient(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], argv[4]);
  }
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (!mode.empty() && mode != "viewers" && mode != "output" && mode != "load" && mode != "both") {
    std::fprintf(stderr, "usage: %s [output | load | both | viewers]\n", argv[0]);
    return 2;
  }
  const bool idle_run = mode.empty() || mode == "output" || mode == "both";
  const bool load_run = mode.empty() || mode == "load" || mode == "both";
  // Both ends of a session's viewers may live in this process.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  char tmpl[] = "/tmp/kivo-bench-ws-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string file = dir + "/big.txt";
  int rc = 1;
  do {
    if (!WriteFile(file)) break;
    if (mode == "viewers") {
      rc = MeasureViewers(dir, file) ? 0 : 1;
      break;
    }
    Judged idle, loaded;
    if (idle_run && !MeasureJudged(dir, file, "idle", idle)) {
      std::fprintf(stderr, "a run failed\n");
      break;
    }
    if (mode.empty()) {
      if (!MeasureViewers(dir, file)) std::fprintf(stderr, "the viewers run failed\n");
      if (!MeasureSlowViewer(dir, file, idle.bare_seconds, idle.bare_bytes)) {
        std::fprintf(stderr, "the slow viewer run failed\n");
      }
      if (!MeasureManySessions(dir, file, idle.bare_bytes)) std::fprintf(stderr, "the many sessions run failed\n");
    }
    int load_processes = 0;
    if (load_run) {
      BusyLoad load;
      load.Start();
      load_processes = load.Processes();
      char label[64];
      std::snprintf(label, sizeof label, "under load (%d busy processes)", load_processes);
      const bool ok = MeasureJudged(dir, file, label, loaded);
      load.Stop();
      if (!ok) {
        std::fprintf(stderr, "a run under load failed\n");
        break;
      }
    }
    PrintJudged(idle_run ? &idle : nullptr, load_run ? &loaded : nullptr, load_processes);
    rc = 0;
  } while (false);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
