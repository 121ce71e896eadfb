#pragma once
// Helpers for tests that run real shells on real pseudo-terminals.

#include <dirent.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_env.h"
#include "common/temp_dir.h"

#include "session/launcher.h"
#include "session/pty_terminal.h"
#include "session/shell_launcher.h"

namespace kivo::session::testing {

// Only a guard against a hung shell: tests never depend on how fast it answers.
inline constexpr auto kPatience = std::chrono::seconds(30);

// Shells report their working folder with its links resolved.
class TempDir : public kivo::testing::TempDir {
 public:
  TempDir() : kivo::testing::TempDir("kivo-pty", Links::Resolved) {}
};

// Sets (or, with nullopt, removes) one variable of this process for a test's span.
using kivo::testing::ScopedEnv;

inline int OpenDescriptorCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// True once thread tid of this process sits in poll (where a blocked terminal
// Read or Write waits).
inline bool WaitBlockedInPoll(pid_t tid) {
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    long nr = -1;
    in >> nr;
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
    if (nr == SYS_ppoll) return true;
    std::this_thread::yield();
  }
  return false;
}

// A launched shell whose output is collected on a reader thread.
class LiveShell {
 public:
  static Result<std::unique_ptr<LiveShell>> Start(ShellLauncher& launcher,
                                                  const LaunchEnvironment& env = {},
                                                  const Context& ctx = Context::Background()) {
    auto handle = launcher.Launch(ctx, env);
    if (!handle) return handle.error();
    return std::unique_ptr<LiveShell>(new LiveShell(*handle));
  }

  ~LiveShell() {
    (void)term_->Close();
    if (reader_.joinable()) reader_.join();
  }

  Terminal& term() { return *term_; }
  PtyTerminal& pty() { return *pty_; }
  Waiter& waiter() { return *waiter_; }
  std::shared_ptr<Waiter> waiterPtr() { return waiter_; }

  void Type(std::string_view line) { ASSERT_TRUE(term_->Write(line).ok()); }

  // True once text has appeared in the output.
  bool WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return out_.find(text) != std::string::npos; });
  }

  // Waits for "<<key value>>" in the output and returns value.
  std::optional<std::string> WaitForValue(const std::string& key) {
    const std::string open = "<<" + key + " ";
    std::string value;
    std::unique_lock<std::mutex> lk(mu_);
    bool seen = cv_.wait_for(lk, kPatience, [&] {
      size_t at = out_.find(open);
      if (at == std::string::npos) return false;
      size_t close = out_.find(">>", at);
      if (close == std::string::npos) return false;
      value = out_.substr(at + open.size(), close - at - open.size());
      return true;
    });
    if (!seen) return std::nullopt;
    return value;
  }

  // Waits for the reader to stop and returns the error that stopped it.
  std::optional<Error> WaitReaderEnd() {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, kPatience, [&] { return end_.has_value(); })) return std::nullopt;
    return end_;
  }

  pid_t readerTid() const { return readerTid_.load(); }

  std::string Output() {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
  }

 private:
  explicit LiveShell(const std::shared_ptr<ProcessHandle>& h)
      : term_(h->GetTerminal()),
        pty_(std::dynamic_pointer_cast<PtyTerminal>(term_)),
        waiter_(h->Process()) {
    reader_ = std::thread([this] {
      readerTid_ = ::gettid();
      char buf[4096];
      for (;;) {
        auto n = term_->Read(buf, sizeof buf);
        std::lock_guard<std::mutex> lk(mu_);
        if (!n) {
          end_ = n.error();
          cv_.notify_all();
          return;
        }
        out_.append(buf, *n);
        cv_.notify_all();
      }
    });
  }

  std::shared_ptr<Terminal> term_;
  std::shared_ptr<PtyTerminal> pty_;
  std::shared_ptr<Waiter> waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::optional<Error> end_;
  std::atomic<pid_t> readerTid_{0};
  std::thread reader_;
};

// A launcher for an interactive shell that reads no start-up files of the
// developer running the tests.
inline ShellLauncher QuietShell(const std::string& program, const std::string& dir) {
  ShellLauncher l;
  l.Command = program;
  l.Dir = dir;
  return l;
}

inline LaunchEnvironment QuietEnv(const std::string& home) {
  return LaunchEnvironment{{"HOME=" + home, "PS1=$ ", "HISTFILE=/dev/null"}, {"ENV", "BASH_ENV"}};
}

}  // namespace kivo::session::testing
