// The terminal WebSocket under load, on loopback: `cat` of a 64 MiB file in a
// live session to one WebSocket viewer, beside a bare forkpty read loop of the
// same cat; and the round trip of one typed byte to its echo on an idle
// session, beside the same round trip on a bare pseudo-terminal.

#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
bool OpenSession(Service& svc, const std::string& name, Viewer& viewer) {
  auto created = svc.manager->CreateSession(kivo::Context::Background(), name);
  if (created.err) {
    std::fprintf(stderr, "session: %s\n", created.err.message().c_str());
    return false;
  }
  if (!viewer.Connect(svc.http->port(), "/api/sessions/" + created.session.ID + "/ws", svc.cookie)) {
    return false;
  }
  size_t ignored = 0;
  return viewer.Type("PS1='$ '; echo READY-$((40+2))\r") && viewer.ReadUntil("READY-42", ignored);
}

struct Figures {
  double seconds = 1e9;
  size_t bytes = 0;
  std::vector<double> rtt;
};

// Output and keystrokes through one service; false when a run failed.
bool MeasureService(const std::string& dir, const std::string& file, bool with_store, Figures& f) {
  Service svc;
  if (!StartService(dir, with_store, svc)) return false;
  for (int round = 0; round < kOutputRounds; ++round) {
    Viewer viewer;
    if (!OpenSession(svc, "output " + std::to_string(round), viewer)) return false;
    size_t got = 0;
    auto start = Clock::now();
    if (!viewer.Type("cat " + file + "; echo CAT-DONE-$((1+1))\r") ||
        !viewer.ReadUntil("CAT-DONE-2", got)) {
      return false;
    }
    double s = Seconds(Clock::now() - start);
    if (s < f.seconds) f.seconds = s, f.bytes = got;
  }
  Viewer typist;
  if (!OpenSession(svc, "keys", typist)) return false;
  size_t ignored = 0;
  // cat with the terminal's own echo: each typed byte comes straight back.
  if (!typist.Type("cat >/dev/null\r") || !typist.ReadUntil("/dev/null\r\n", ignored)) return false;
  for (int i = 0; i < kKeystrokes; ++i) {
    if (i % kLine == 0 && i > 0 && !(typist.Type("\r") && typist.ReadUntil("\n", ignored))) return false;
    auto start = Clock::now();
    if (!typist.Type("a") || !typist.ReadUntil("a", ignored)) return false;
    f.rtt.push_back(Seconds(Clock::now() - start));
  }
  return true;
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

}  // namespace

int main() {
  char tmpl[] = "/tmp/kivo-bench-ws-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string file = dir + "/big.txt";
  int rc = 1;
  do {
    if (!WriteFile(file)) break;
    double bare_seconds = 1e9;
    size_t bare_bytes = 0;
    bool ok = true;
    for (int round = 0; round < kOutputRounds && ok; ++round) {
      double s = 0;
      size_t b = 0;
      ok = BareCat(file, s, b);
      if (s < bare_seconds) bare_seconds = s, bare_bytes = b;
    }
    std::vector<double> bare_rtt;
    ok = ok && BareEcho(bare_rtt);
    Figures stored, memory;
    ok = ok && MeasureService(dir, file, true, stored) && MeasureService(dir, file, false, memory);
    if (!ok) {
      std::fprintf(stderr, "a run failed\n");
      break;
    }
    std::printf("output: cat of a %zu MiB file (80-byte lines), best of %d\n", kFileSize >> 20,
                kOutputRounds);
    PrintOutput("bare forkpty read loop", bare_seconds, bare_bytes, 0);
    PrintOutput("WebSocket viewer, SQLite store", stored.seconds, stored.bytes, bare_bytes);
    PrintOutput("WebSocket viewer, no store", memory.seconds, memory.bytes, bare_bytes);
    std::printf("keystroke round trip: %d keystrokes, one byte typed to its echo, idle session\n",
                kKeystrokes);
    PrintRtt("bare pseudo-terminal", bare_rtt);
    PrintRtt("WebSocket, SQLite store", stored.rtt);
    PrintRtt("WebSocket, no store", memory.rtt);
    rc = 0;
  } while (false);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
