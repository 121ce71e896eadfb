// The real executable installs the agents' completion hooks, upgrades the
// agent CLIs in use at start-up and offers the agents it found.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/json.h"
#include "e2e_client.h"
#include "kivo_process.h"
#include "kivo_test_paths.h"

namespace kivo::e2e {
namespace {

namespace fs = std::filesystem;

// Maps each path below root to its last write time. Comparing two such maps shows an added or
// removed path as well as a rewritten file, and since directories are entries too, a file replaced
// by renaming a new one over it also shows in its folder's time.
std::map<std::string, fs::file_time_type> Times(const std::string& root) {
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out[e.path().string()] = fs::last_write_time(e.path());
  return out;
}

// The hook command as the service must write it: the resolved path of the executable, quoted for a
// shell, then the flag. Symlinks are resolved because the test compares whole strings.
std::string ManagedStop() { return "'" + fs::canonical(KivoExecutable()).string() + "' --claude-stop"; }

TEST(AgentSetup, InstallAgentHooksWritesEveryAgentOnceAndSaysSo) {
  Sandbox box;
  Finished first = RunKivo(box, {"--install-agent-hooks"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Kivo Agent hooks and Feishu context skills installed.\n");
  const std::string exe = fs::canonical(KivoExecutable()).string();
  // The whole file is compared, not searched, so a stray or repeated line fails the test as well.
  EXPECT_EQ(ReadText(box.home() + "/.codex/config.toml"),
            "check_for_update_on_startup = false\nnotify = [\"" + exe + "\",\"--codex-notify\"]\n");
  auto settings = JsonParse(ReadText(box.home() + "/.claude/settings.json"));
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ((*settings)["hooks"]["Stop"][0]["hooks"][0]["command"], ManagedStop());
  for (const char* f : {".viruz/settings.json", ".trae/traecli.toml", ".agents/skills/kivo-feishu-context/SKILL.md",
                        ".claude/skills/kivo-feishu-mention/SKILL.md"}) {
    EXPECT_TRUE(fs::exists(box.home() + "/" + f)) << f;
  }

  // The second run must leave every time as it was, so an installation that rewrites a file with
  // the same content fails here.
  const auto before = Times(box.home());
  Finished second = RunKivo(box, {"--install-agent-hooks"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(Times(box.home()), before);
}

TEST(AgentSetup, AFailedInstallationEndsTheFlagWithTheAgentsError) {
  Sandbox box;
  fs::create_directories(box.home() + "/.viruz");
  // Valid JSON of the wrong shape: Stop holds a number where a list is expected. The temporary
  // stream closes at the end of the statement, so the content is on disk before the run.
  std::ofstream(box.home() + "/.viruz/settings.json") << "{\"hooks\": {\"Stop\": 1}}";
  Finished run = RunKivo(box, {"--install-agent-hooks"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("install agent hooks: Viruz Stop hook: parse " + box.home() +
                         "/.viruz/settings.json: hooks.Stop must be an array"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(fs::exists(box.home() + "/.claude/settings.json")) << "the other agents are installed all the same";
}

TEST(AgentSetup, StartInstallsHooksUpgradesTheAgentInUseAndOffersIt) {
  Sandbox box;
  const std::string bin = box.root() + "/bin";
  const std::string state = box.root() + "/state";
  fs::create_directories(bin);
  fs::create_directories(state);
  // The link's name makes the fake answer as codex. Its folder goes first on PATH below, ahead of
  // a real codex on the machine.
  fs::create_symlink(std::string(KIVO_SOURCE_DIR) + "/tests/fakes/upgrade/fake-agent-cli", bin + "/codex");
  const uint16_t port = FreePort();
  EnvMap env = {{"PATH", bin + ":" + box.BaseEnv()["PATH"]}, {"FAKE_AGENT_STATE", state}};
  KivoProcess kivo(box, {"--port", std::to_string(port), "--no-open"}, env);
  ASSERT_TRUE(kivo.WaitUntilAnswers(port)) << kivo.Stderr();

  // Read without waiting, as soon as the port answers: the three calls must already be there. The
  // two version calls around the update supply the before and after values of the log line checked
  // below.
  EXPECT_EQ(ReadText(state + "/calls"), "codex --version\ncodex update\ncodex --version\n")
      << "the upgrade runs before the port is bound";
  EXPECT_NE(ReadText(box.home() + "/.codex/config.toml").find("\"--codex-notify\"]"), std::string::npos);

  Json setup{{"password", "correct horse 42"}, {"confirm_password", "correct horse 42"}};
  Reply r = Http(port, "POST", "/api/settings/security/setup", JsonDump(setup), {{"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Reply cfg = Http(port, "GET", "/api/config", "", {{"Cookie", CookieOf(r)}});
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  auto j = JsonParse(cfg.body);
  ASSERT_TRUE(j.ok()) << cfg.body;
  std::vector<std::string> ids;
  for (const auto& o : (*j)["available_agents"]) ids.push_back(o["id"].get<std::string>());
  EXPECT_EQ(ids, std::vector<std::string>{"codex"});

  ASSERT_TRUE(kivo.Signal(SIGTERM));
  EXPECT_EQ(kivo.Wait(), 0) << kivo.Stderr();
  // Read after the process has ended, so the log is complete and the missing failure line further
  // down means something.
  const std::string log = ReadText(box.kivo_home() + "/instances/" + std::to_string(port) + "/log/kivo.log");
  EXPECT_NE(log.find("startup Agent upgrade completed agent=codex before=\"codex 1.0.0\" after=\"codex 2.0.0\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("failed to install Agent completion hooks"), std::string::npos) << log;
}

}  // namespace
}  // namespace kivo::e2e
