#pragma once
// The console address the service opens at start, and the opener of this
// operating system.

#include <string>
#include <vector>

#include "app/config.h"
#include "app/dashboard.h"
#include "common/error.h"

namespace kivo::app {

// The dashboard address of cfg with the listener's port in place of the
// configured one, trailing "/" removed and one added; without one,
// "http://localhost:<listener port>/".
std::string StartupBrowserURL(const Config& cfg, const std::string& listener_port,
                              const InterfaceLister& list = SystemNetworkInterfaces);

// The opener's argument list for the address on this system (os as uname
// reports it, "Linux" or "Darwin"), or "browser auto-open is unsupported on %s".
Result<std::vector<std::string>> BrowserOpenCommand(const std::string& os, const std::string& url);

// Starts the opener with the address and does not wait for it; a thread of its
// own reaps it. An error only when it could not be started.
Error OpenBrowserURL(const std::string& url);

}  // namespace kivo::app
