#pragma once
// The headless renderer for end-to-end tests that need the agent's screen.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kivo::e2e {

// The service's headless renderer reads the sessions' screens in Debian's
// chromium. Tests reach loopback only, so the browser is started through a
// CHROME_BIN wrapper that resolves every other host to nothing: the page then
// works only with what the service itself serves, xterm.js included.
class OfflineRenderer {
 public:
  OfflineRenderer() {
    if (!std::filesystem::exists(kChromium)) {
      missing_ = std::string(kChromium) + " is not installed";
      return;
    }
    std::string dir = (std::filesystem::temp_directory_path() / "kivo-offline-chrome-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      missing_ = "mkdtemp failed";
      return;
    }
    dir_ = dir;
    const std::string wrapper = dir_ + "/chrome";
    {
      std::ofstream out(wrapper);
      out << "#!/bin/sh\nexec " << kChromium
          << " --host-resolver-rules=\"MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1\""
             " --disable-background-networking --disable-component-update \"$@\"\n";
      if (!out) {
        missing_ = "the wrapper could not be written";
        return;
      }
    }
    ::chmod(wrapper.c_str(), 0755);
    chromeBin_ = wrapper;
  }
  ~OfflineRenderer() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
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
  static constexpr const char* kChromium = "/usr/bin/chromium";
  std::string dir_, missing_, chromeBin_;
};

}  // namespace kivo::e2e
