/*
 * Looks for a Chrome-family browser and returns the first hit: the CHROME_BIN setting, then the
 * usual macOS application bundles, then the search path. An empty result means none was found.
 */
#include "app/chrome_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kivo::app {

std::string FindChrome(const EnvLookup& env) {
  auto exists = [](const std::string& path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
  };
  // A CHROME_BIN that names nothing on disk is passed over, and the search goes on.
  if (std::string bin = env("CHROME_BIN"); exists(bin)) return bin;
  for (const char* bundle : {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                             "/Applications/Chromium.app/Contents/MacOS/Chromium",
                             "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"}) {
    if (exists(bundle)) return bundle;
  }
  // The search path as the environment gives it; an empty entry is the working folder.
  const std::string path = env("PATH");
  // The name outranks the folder: google-chrome in the last folder is chosen before chromium in
  // the first.
  for (const char* name : {"google-chrome", "chromium", "chromium-browser", "chrome"}) {
    size_t start = 0;
    for (;;) {
      const size_t colon = path.find(':', start);
      // "/a::/b" is split into "/a", an empty entry and "/b".
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
      struct stat st{};
      // A folder can pass the execute check too, so the candidate must also be a regular file.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return std::string();
}

}  // namespace kivo::app
