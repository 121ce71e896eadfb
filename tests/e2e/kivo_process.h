#pragma once
// The real kivo executable run from a test: a temporary HOME and KIVO_HOME of
// its own, a clean environment (the sanitizer options aside), standard output
// and error kept in files.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"

namespace kivo::e2e {

using EnvMap = std::map<std::string, std::string>;

// The sanitizers' run-time options, passed on to the executable when set here.
inline constexpr const char* kSanitizerOptions[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

// The executable under test, from the build tree.
std::string KivoExecutable();

// A port on which nothing listens right now.
uint16_t FreePort();

// A folder of its own for one test: home/ (HOME), kivo/ (KIVO_HOME) and the
// output files, removed afterwards.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string kivo_home() const { return root_ + "/kivo"; }
  // First on PATH: a systemctl that appends its arguments to systemctl_log().
  std::string bin() const { return root_ + "/bin"; }
  std::string systemctl_log() const { return root_ + "/systemctl.log"; }
  // The environment every run gets: HOME, KIVO_HOME, PATH (bin() first), SHELL,
  // TERM, LANG, and those of kSanitizerOptions that this process has.
  EnvMap BaseEnv() const;

 private:
  std::string root_;
};

class KivoProcess {
 public:
  KivoProcess(const Sandbox& box, std::vector<std::string> args, EnvMap extra = {});
  ~KivoProcess();  // a process still running is killed
  KivoProcess(const KivoProcess&) = delete;
  KivoProcess& operator=(const KivoProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Signal(int signo);
  // Whether the process has ended, without waiting (it is reaped then).
  bool Ended() { return Reap(false); }
  // Until the port accepts connections; false when the process ended first.
  bool WaitUntilAnswers(uint16_t port);
  // The exit status, or 128 + the signal that ended it; kills the process
  // when it has not ended after a generous limit.
  int Wait();
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  bool Reap(bool block);
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_;
};

struct Finished {
  int status;
  std::string out, err;
};

// Runs kivo to its end.
Finished RunKivo(const Sandbox& box, std::vector<std::string> args, EnvMap extra = {});

// An installed "codex" makes the first start choose it as the default agent;
// it says "fake-codex-started" and leaves the shell to the test.
EnvMap WithFakeCodex(const Sandbox& box);

// One of the fake agents of tests/fakes/bin installed in the sandbox's bin/
// under an agent's program name, with bin/ first on PATH and a workspace
// folder; installing a second program gives the same environment.
EnvMap WithFakeAgent(const Sandbox& box, const std::string& fake, const std::string& program);

std::string ReadText(const std::string& path);
unsigned ModeOf(const std::string& path);

// The parsed text; a test failure and null when it is not JSON.
Json ParseJson(const std::string& text);
// Polls done until it holds or the limit passes; whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace kivo::e2e
