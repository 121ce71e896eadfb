/*
 * Runs the executable in a throwaway folder and collects what it did. A Sandbox supplies the
 * folder and the base environment; KivoProcess lays the caller's variables over it, spawns the
 * program and sends its output to files there. Reap alone records the end of the process in
 * status_, and the waiting, signalling and destroying methods all go by that value. The Sandbox
 * has to outlive its processes, since its destructor removes the folder they run in. RunKivo joins
 * these steps for commands that end by themselves.
 */
#include "kivo_process.h"

#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_client.h"
#include "kivo_test_paths.h"

namespace kivo::e2e {
namespace {

using Clock = std::chrono::steady_clock;
// Only a guard against a hung process: every wait normally ends much sooner.
constexpr auto kGuard = std::chrono::seconds(60);

// Numbers the output files across all sandboxes, so a second run in one sandbox does not truncate
// the files of the first.
std::atomic<int> g_runs{0};

}  // namespace

std::string KivoExecutable() { return std::string(KIVO_BINARY_DIR) + "/src/app/kivo"; }

// Binding with port 0, left by the zeroed address, lets the kernel choose; getsockname then tells
// which port it took. The result is 0 when either call fails.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

Sandbox::Sandbox() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-e2e-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  root_ = tmpl;
  std::filesystem::create_directories(home());
  // The service registers itself with the user's service manager at start; a
  // stand-in that only logs its arguments keeps the tests off the real one.
  std::filesystem::create_directories(bin());
  const std::string fake = bin() + "/systemctl";
  std::FILE* f = std::fopen(fake.c_str(), "w");
  if (f) {
    std::fprintf(f, "#!/bin/sh\necho \"$*\" >> '%s'\nexit 0\n", systemctl_log().c_str());
    std::fclose(f);
  }
  // fopen creates the file without execute permission, and a PATH lookup would pass over it.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

EnvMap Sandbox::BaseEnv() const {
  const char* path = std::getenv("PATH");
  EnvMap env = {
      {"HOME", home()},
      {"KIVO_HOME", kivo_home()},
      {"PATH", bin() + ":" + (path ? path : "/usr/bin:/bin")},
      {"SHELL", "/bin/sh"},
      {"TERM", "xterm-256color"},
      {"LANG", "C.UTF-8"},
  };
  // A sanitizer build of the suites reports what the executable itself does
  // only when the executable runs with the suites' sanitizer options.
  for (const char* name : kSanitizerOptions) {
    // A variable unset here stays unset in the child instead of becoming empty.
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

KivoProcess::KivoProcess(const Sandbox& box, std::vector<std::string> args, EnvMap extra) {
  const int run = ++g_runs;
  out_path_ = box.root() + "/run-" + std::to_string(run) + ".out";
  err_path_ = box.root() + "/run-" + std::to_string(run) + ".err";

  EnvMap env = box.BaseEnv();
  // The caller's value replaces the base one entirely, so a PATH given here must itself include
  // the base PATH to keep it.
  for (auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete: a later push_back could move the strings
  // and leave them dangling. The same holds for args, where the program name goes in first.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = KivoExecutable();
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The service starts in the sandbox, so relative paths never touch the tree.
  posix_spawn_file_actions_addchdir_np(&fa, box.root().c_str());
  int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself. Setting pid_ to -1 marks a process that never
  // started, which Signal and Wait check for.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << exe << ": " << std::strerror(rc);
    pid_ = -1;
  }
}

KivoProcess::~KivoProcess() {
  // A negative status_ means not yet reaped. The blocking Reap after the kill leaves no zombie,
  // and no process still writing to the sandbox.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
}

// Once reaped, the pid may belong to another process, so no signal is sent after status_ is set.
bool KivoProcess::Signal(int signo) { return pid_ > 0 && status_ < 0 && ::kill(pid_, signo) == 0; }

// The status can be collected from the kernel only once, so it is kept and later calls answer from
// status_. Without block, waitpid returns 0 while the process runs, which gives false.
bool KivoProcess::Reap(bool block) {
  if (status_ >= 0) return true;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  if (r != pid_) return false;
  // Exit code 3 stays 3, and death by SIGKILL (9) becomes 137. Neither form is negative, so -1 can
  // stand for "not ended".
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

bool KivoProcess::WaitUntilAnswers(uint16_t port) {
  const auto deadline = Clock::now() + kGuard;
  while (Clock::now() < deadline) {
    // Checked before the port, so a process seen to have ended gives false even if something else
    // listens there.
    if (Reap(false)) return false;
    if (Answers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "port " << port << " never answered";
  return false;
}

int KivoProcess::Wait() {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + kGuard;
  while (!Reap(false)) {
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "kivo did not end; killing it";
      ::kill(pid_, SIGKILL);
      Reap(true);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string KivoProcess::Stdout() const { return ReadText(out_path_); }
std::string KivoProcess::Stderr() const { return ReadText(err_path_); }

Finished RunKivo(const Sandbox& box, std::vector<std::string> args, EnvMap extra) {
  KivoProcess p(box, std::move(args), std::move(extra));
  int status = p.Wait();
  // Read after Wait, when the process can write no more to the files.
  return {status, p.Stdout(), p.Stderr()};
}

// A file that cannot be opened reads as "", just like an empty one.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned ModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes
  // 0600. A failed stat gives 0 as well.
  return st.st_mode & 07777;
}

EnvMap WithFakeCodex(const Sandbox& box) {
  const std::string bin = box.root() + "/bin";
  std::filesystem::create_directories(bin);
  // The temporary stream is flushed and closed at the end of this statement, before the chmod.
  std::ofstream(bin + "/codex") << "#!/bin/sh\necho fake-codex-started\n";
  ::chmod((bin + "/codex").c_str(), 0755);
  std::filesystem::create_directories(box.root() + "/ws");
  return {{"PATH", bin + ":" + box.BaseEnv()["PATH"]}, {"KIVO_WORKSPACE_DIR", box.root() + "/ws"}};
}

EnvMap WithFakeAgent(const Sandbox& box, const std::string& fake, const std::string& program) {
  const std::string bin = box.root() + "/bin";
  std::filesystem::create_directories(bin);
  // Overwriting lets a test put another fake under the same program name.
  std::filesystem::copy_file(std::string(KIVO_SOURCE_DIR) + "/tests/fakes/bin/" + fake, bin + "/" + program,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(bin + "/" + program, std::filesystem::perms(0755));
  std::filesystem::create_directories(box.root() + "/ws");
  return {{"PATH", bin + ":" + box.BaseEnv()["PATH"]}, {"KIVO_WORKSPACE_DIR", box.root() + "/ws"}};
}

Json ParseJson(const std::string& text) {
  auto j = JsonParse(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : Json();
}

// done runs on the calling thread, about 50 ms after its last call returned, and a call under way
// is not cut short. With a limit of zero it is not called at all.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace kivo::e2e
