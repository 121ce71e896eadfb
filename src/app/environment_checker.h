#pragma once
// The machine's side of the settings' environment check: Node.js, a browser,
// the data directory, the Feishu network and app, the agent command and its
// completion hook, probed one after another under short limits.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/env_bool.h"
#include "httpapi/environment_check.h"

namespace kivo::app {

struct EnvironmentCheckOptions {
  // Variables of the service (PATH, HOME, CHROME_BIN, CLAUDE_CONFIG_DIR, TRAE_HOME).
  EnvLookup Env = ProcessEnv;
  // The environment children start from; empty: this process's.
  std::vector<std::string> Environ;
  // The open-platform base address of the token request.
  std::string OpenBase;
  // Directories searched after PATH; nullopt: EnvironmentPathEntries(home).
  std::optional<std::vector<std::string>> PathEntries;
  // Browser names searched after CHROME_BIN.
  std::vector<std::string> BrowserNames = {"google-chrome", "chromium", "chromium-browser", "chrome", "msedge"};
};

std::shared_ptr<httpapi::EnvironmentChecker> NewEnvironmentChecker(EnvironmentCheckOptions options);
// The check of every front: this process's environment and the open platform
// of the token requests (KIVO_LARK_OPEN_BASE_URL in tests).
std::shared_ptr<httpapi::EnvironmentChecker> NewServiceEnvironmentChecker();

// The fixed directories where agent CLIs and Node.js are commonly installed.
std::vector<std::string> EnvironmentPathEntries(const std::string& home);
// The program a command line starts; empty for a compound one.
std::string FirstEnvironmentCommand(const std::string& command);
// "claude" for "viruz x claude ...", and the like; empty otherwise.
std::string ViruzXAgent(const std::string& command);
// The agent kind whose completion hook the check looks at, or empty.
std::string EnvironmentAgentKind(const httpapi::RuntimeConfig& cfg);

}  // namespace kivo::app
