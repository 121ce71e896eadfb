#include "app/chrome_discovery.h"

#include <sys/stat.h>

#include "common/process.h"

namespace kivo::app {

std::string FindChrome(const EnvLookup& env) {
  auto exists = [](const std::string& path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
  };
  if (std::string bin = env("CHROME_BIN"); exists(bin)) return bin;
  for (const char* bundle : {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                             "/Applications/Chromium.app/Contents/MacOS/Chromium",
                             "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"}) {
    if (exists(bundle)) return bundle;
  }
  for (const char* name : {"google-chrome", "chromium", "chromium-browser", "chrome"}) {
    if (auto found = LookPath(name); found) return *found;
  }
  return std::string();
}

}  // namespace kivo::app
