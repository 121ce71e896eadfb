#pragma once
// Which Chrome-family browser the service runs as its headless renderer.

#include <string>

#include "app/env_bool.h"

namespace kivo::app {

// The first that exists: CHROME_BIN when set, the macOS application bundles of
// Google Chrome, Chromium and Microsoft Edge, then google-chrome, chromium,
// chromium-browser and chrome on the search path; empty when none does.
std::string FindChrome(const EnvLookup& env = ProcessEnv);

}  // namespace kivo::app
