// What the README tells a new user about the first start, against the real
// executable: where the log is, what is written outside the data root, that
// without an agent CLI on PATH no session can be made, and that switching
// autostart off in the configuration takes the systemd unit away again.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "e2e_client.h"
#include "kivo_process.h"

namespace kivo::e2e {
namespace {

namespace fs = std::filesystem;

const char kPassword[] = "correct horse 42";

// Every regular file under root, as paths relative to it.
std::set<std::string> FilesUnder(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

TEST(ReadmeFirstStart, TheLogTheFilesOutsideTheDataRootAndNoSessionWithoutAnAgent) {
  Sandbox box;  // the data root is KIVO_HOME, beside HOME
  const uint16_t port = FreePort();
  const std::string instance = box.kivo_home() + "/instances/" + std::to_string(port);
  std::set<std::string> written;
  {
    KivoProcess kivo(box, {"--port", std::to_string(port), "--no-open"});
    ASSERT_TRUE(kivo.WaitUntilAnswers(port)) << kivo.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(box.kivo_home() + "/run/autostart.json"); }));

    // The start names its log, and the log is there.
    EXPECT_NE(kivo.Stderr().find("logging to " + instance + "/log/kivo.log\n"), std::string::npos) << kivo.Stderr();
    EXPECT_NE(ReadText(instance + "/log/kivo.log").find("kivo listening on http://"), std::string::npos);

    // No agent CLI on PATH: the first-use dialog has nothing to offer, and a
    // script's session is refused until an agent is chosen.
    Reply setup = Http(port, "POST", "/api/settings/security/setup",
                       JsonDump(Json{{"password", kPassword}, {"confirm_password", kPassword}}));
    ASSERT_EQ(setup.status, 200) << setup.body;
    Reply login = Http(port, "POST", "/api/settings/security/login", JsonDump(Json{{"password", kPassword}}));
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string cookie = CookieOf(login);
    Reply config = Http(port, "GET", "/api/config", "", {{"Cookie", cookie}});
    ASSERT_EQ(config.status, 200) << config.body;
    EXPECT_EQ(ParseJson(config.body)["available_agents"], Json::array()) << config.body;
    Reply created = Http(port, "POST", "/api/sessions", JsonDump(Json{{"name", "scratch"}}), {{"Cookie", cookie}});
    EXPECT_EQ(created.status, 428) << created.body;
    EXPECT_NE(created.body.find("请先在设置中配置 Agent"), std::string::npos) << created.body;

    written = FilesUnder(box.home());
    ASSERT_TRUE(kivo.Signal(SIGTERM));
    EXPECT_EQ(kivo.Wait(), 0) << kivo.Stderr();
  }

  // Outside the data root: the agents' hooks and skills, whether the agents
  // are installed or not, and the systemd user unit of autostart; nothing else.
  const std::set<std::string> listed = {
      ".agents/skills/kivo-feishu-context/SKILL.md",
      ".agents/skills/kivo-feishu-mention/SKILL.md",
      ".claude/settings.json",
      ".claude/skills/kivo-feishu-context/SKILL.md",
      ".claude/skills/kivo-feishu-mention/SKILL.md",
      ".codex/config.toml",
      ".config/systemd/user/kivo.service",
      ".trae/traecli.toml",
      ".viruz/settings.json",
  };
  EXPECT_EQ(written, listed);
  EXPECT_NE(ReadText(box.home() + "/.claude/settings.json").find("--claude-stop"), std::string::npos);
  EXPECT_NE(ReadText(box.home() + "/.viruz/settings.json").find("--claude-stop"), std::string::npos);
  for (const char* toml : {"/.codex/config.toml", "/.trae/traecli.toml"}) {
    const std::string text = ReadText(box.home() + toml);
    EXPECT_NE(text.find("\"--codex-notify\"]"), std::string::npos) << toml << ":\n" << text;
    EXPECT_NE(text.find("check_for_update_on_startup = false\n"), std::string::npos) << toml << ":\n" << text;
  }

  // "auto_start_enabled": false and one start: the unit is disabled and its file removed.
  const std::string config_path = instance + "/conf/config.local.json";
  Json file = ParseJson(ReadText(config_path));
  file["auto_start_enabled"] = false;
  std::ofstream(config_path, std::ios::trunc) << JsonDumpIndented(file) << "\n";
  fs::remove(box.systemctl_log());
  {
    KivoProcess kivo(box, {"--port", std::to_string(port), "--no-open"});
    ASSERT_TRUE(kivo.WaitUntilAnswers(port)) << kivo.Stderr();
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(box.home() + "/.config/systemd/user/kivo.service"); }));
    ASSERT_TRUE(kivo.Signal(SIGTERM));
    EXPECT_EQ(kivo.Wait(), 0) << kivo.Stderr();
  }
  EXPECT_NE(ReadText(box.systemctl_log()).find("--user disable kivo.service\n"), std::string::npos)
      << ReadText(box.systemctl_log());
  EXPECT_FALSE(fs::exists(box.kivo_home() + "/run/autostart.json"));
}

}  // namespace
}  // namespace kivo::e2e
