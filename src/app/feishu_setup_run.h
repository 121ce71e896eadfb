#pragma once
// The developer-console run behind FeishuSetupRunner: a real Chrome with a
// persistent login profile, driven over the DevTools protocol, first headless
// and, when the owner has to log in or confirm a device, once more with a
// visible window. The console script does the work inside the logged-in page.

#include <chrono>
#include <string>
#include <vector>

#include "app/env_bool.h"
#include "app/feishu_setup.h"
#include "common/json.h"

namespace kivo::app {

// Where the Feishu developer console and its login pages live.
struct FeishuConsoleAddresses {
  std::string BaseURL = "https://open.feishu.cn";  // the app page is BaseURL + "/app"
  std::vector<std::string> Origins = {"https://open.feishu.cn", "https://open.larkoffice.com"};
  std::vector<std::string> LoginHosts = {"accounts.feishu.cn", "accounts.larkoffice.com"};
  std::vector<std::string> SecurityHosts = {"security.feishu.cn", "security.larkoffice.com"};

  // The constants, replaced by the test settings KIVO_LARK_CONSOLE_BASE_URL
  // (whose origin becomes the one accepted), KIVO_LARK_LOGIN_HOSTS and
  // KIVO_LARK_SECURITY_HOSTS (comma-separated host names).
  static FeishuConsoleAddresses FromEnvironment(const EnvLookup& env = ProcessEnv);
};

struct FeishuSetupOptions {
  EnvLookup Env = ProcessEnv;  // CHROME_BIN for the browser search
  FeishuConsoleAddresses Console;
  std::chrono::milliseconds RunLimit = std::chrono::minutes(10);  // each run's own
};

// The runner the bot service is given: RunFeishuSetup with these options.
FeishuSetupRunner NewFeishuSetupRunner(FeishuSetupOptions options);
// With the environment's addresses; matches FeishuSetupRunner.
Result<CreatedFeishuApp> RunFeishuSetup(const httpapi::BotCreationContext& ctx, const std::string& appName,
                                        const std::string& dataDir, const std::string& mode,
                                        const std::string& existingAppID);
Result<CreatedFeishuApp> RunFeishuSetup(const FeishuSetupOptions& options, const httpapi::BotCreationContext& ctx,
                                        const std::string& appName, const std::string& dataDir,
                                        const std::string& mode, const std::string& existingAppID);
// One run, headless or visible.
Result<CreatedFeishuApp> RunFeishuBrowser(const FeishuSetupOptions& options, const httpapi::BotCreationContext& ctx,
                                          const std::string& appName, const std::string& dataDir,
                                          const std::string& mode, bool headless, const std::string& existingAppID);

// The run's login profile: "feishu-login" in dataDir, absolute, mode 0700,
// without a left-over DevToolsActivePort.
Result<std::string> FeishuLoginProfile(const std::string& dataDir);

// A headless run that needs the owner at the screen; the run is repeated visibly.
const Error& ErrFeishuLoginNeeded();

// The console script with its accepted hosts filled in.
std::string FeishuConsoleScript(const FeishuConsoleAddresses& console);

Json CreatedFeishuAppToJson(const CreatedFeishuApp& app);
Result<CreatedFeishuApp> CreatedFeishuAppFromJson(const Json& j);

}  // namespace kivo::app
