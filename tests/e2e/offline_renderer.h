#pragma once
// The headless renderer for end-to-end tests that need the agent's screen.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kivo::e2e {

// The service's headless renderer reads the sessions' screens; its browser
// loads xterm.js from a CDN that tests cannot reach, so a local server of the
// npm copies stands in for it (tests/browser/dev/cdn-wrapper.mjs), reached
// through a CHROME_BIN wrapper whose path the program prints first.
class OfflineRenderer {
 public:
  OfflineRenderer() {
    const std::string script = std::string(KIVO_SOURCE_DIR) + "/tests/browser/dev/cdn-wrapper.mjs";
    const std::string xterm = std::string(KIVO_SOURCE_DIR) + "/tests/browser/node_modules/@xterm/xterm/lib/xterm.js";
    const std::string fit =
        std::string(KIVO_SOURCE_DIR) + "/tests/browser/node_modules/@xterm/addon-fit/lib/addon-fit.js";
    if (!std::filesystem::exists(xterm) || !std::filesystem::exists(fit)) {
      missing_ = "tests/browser/node_modules is not installed (npm ci in tests/browser)";
      return;
    }
    if (!std::filesystem::exists("/usr/bin/chromium")) {
      missing_ = "/usr/bin/chromium is not installed";
      return;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      missing_ = "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], STDOUT_FILENO);
      ::execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      missing_ = "fork failed";
      return;
    }
    ::setpgid(pid_, pid_);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty() || !std::filesystem::exists(line)) {
      missing_ = "node could not start tests/browser/dev/cdn-wrapper.mjs";
      return;
    }
    chromeBin_ = line;
  }
  ~OfflineRenderer() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  OfflineRenderer(const OfflineRenderer&) = delete;
  OfflineRenderer& operator=(const OfflineRenderer&) = delete;

  // Why the renderer cannot run here; empty when it can.
  const std::string& missing() const { return missing_; }
  const std::string& chrome_bin() const { return chromeBin_; }
  // How long the service waits for its renderer, for HEADLESS_SNAPSHOT_TIMEOUT_MS.
  // On a loaded machine Chromium can take longer to start and connect than
  // the default ten seconds, and a renderer restarted before it connects
  // never reads a screen; where it starts quickly this changes nothing.
  static constexpr const char* kStartWaitMs = "30000";

 private:
  pid_t pid_ = -1;
  std::string missing_, chromeBin_;
};

}  // namespace kivo::e2e
