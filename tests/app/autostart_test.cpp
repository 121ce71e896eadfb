/*
 * Checks the systemd autostart code without a real systemd: quoting, unit text, install, removal
 * and the line shown on failure. The fixture puts a shell script named systemctl first on PATH and
 * gives a temporary HOME, so installs write there and the script's log shows which calls were made
 * and in what order. Tests steer the script through the files code, out and hang, or rewrite it,
 * then compare log, unit and manifest. PATH is shared by the whole process, so SetUp changes it
 * and TearDown must put it back. The last test needs no systemctl and builds its own sockets and
 * folders.
 */
#include "app/autostart.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/autostart_unit.h"
#include "test_support.h"

namespace kivo::app {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(SystemdQuote, EscapesWhatSystemdWouldExpandAndRefusesControlCharacters) {
  struct Case {
    std::string in, want;
  };
  // Backslash and double quote gain a backslash, while % and $ are doubled because systemd reads
  // them as specifier and variable marks: 100% becomes "100%%". The empty string must still give a
  // pair of quotes, or an empty argument would vanish from the command line.
  const Case cases[] = {
      {"/usr/bin/kivo", "\"/usr/bin/kivo\""},
      {"--port", "\"--port\""},
      {"a\\b", "\"a\\\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"100%", "\"100%%\""},
      {"$HOME/x", "\"$$HOME/x\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    auto q = SystemdQuote(c.in);
    ASSERT_TRUE(q.ok()) << c.in;
    EXPECT_EQ(*q, c.want) << c.in;
  }
  // A newline would end the unit's line in the middle of a word. DEL is 0x7f, so a check for bytes
  // below 0x20 would miss it.
  for (const std::string& bad : {std::string("a\nb"), std::string("tab\there"), std::string("del\x7f")}) {
    EXPECT_FALSE(SystemdQuote(bad).ok()) << bad;
  }
}

TEST(AutoStartUnit, IsTheTenLinesWithEveryWordQuoted) {
  // Each awkward character sits in some field: a space in the binary, quotes, backslash, percent
  // and dollar in the config folder, a percent in the data folder.
  const AutoStartSpec spec{"/opt/k ivo/kivo", "8081", "/home/u/conf \"x\"\\%$", "/home/u/.kivo%"};
  auto text = AutoStartUnitText(spec);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Kivo local AI assistant\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "Environment=\"KIVO_HOME=/home/u/.kivo%%\"\n"
            "ExecStart=\"/opt/k ivo/kivo\" \"--port\" \"8081\" \"--config-dir\" \"/home/u/conf \\\"x\\\"\\\\%%$$\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // One word that cannot be quoted fails the whole text, so no partial unit comes back.
  EXPECT_FALSE(AutoStartUnitText({"/bin/kivo", "8080", "/conf\n", "/data"}).ok());
}

// A systemctl first on PATH that logs its arguments and ends as told: the exit
// status in the file "code", and a long sleep while the file "hang" exists.
class FakeSystemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "home");
    const std::string script = dir / "bin/systemctl";
    // The call is logged before the sleep, so a call that is cut off still shows in the log.
    // Without a "code" file the cat fails and echo supplies 0, which makes success the default.
    testing::Spit(script, "#!/bin/sh\n"
                          "echo \"$*\" >> '" + log() + "'\n"
                          "[ -f '" + (dir / "hang") + "' ] && sleep 30\n"
                          "[ -f '" + (dir / "out") + "' ] && cat '" + (dir / "out") + "'\n"
                          "exit $(cat '" + (dir / "code") + "' 2>/dev/null || echo 0)\n");
    // Without the execute bit the PATH search passes over the script and may reach a real
    // systemctl further along.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    // Copied at once, since the setenv below may invalidate the pointer getenv returned.
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir / "bin" + ":" + oldPath_).c_str(), 1);
    // Unit() relies on this HOME: the unit is expected under its .config/systemd/user.
    host.env = testing::FixedEnv({{"HOME", dir / "home"}});
    host.systemctlLimit = 5000ms;
  }
  // Later tests in the same process would otherwise still look in this fixture's folder first.
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  std::string log() const { return dir / "systemctl.log"; }
  // The script makes the log on its first call, so a missing log reads as no calls.
  std::string Calls() const { return std::filesystem::exists(log()) ? testing::Slurp(log()) : std::string(); }
  void ClearCalls() { std::filesystem::remove(log()); }
  std::string Unit() const { return dir / "home/.config/systemd/user/kivo.service"; }
  std::string Root() const { return dir / "data"; }
  std::string Manifest() const { return dir / "data/run/autostart.json"; }
  // Root() is also the data folder here, so the manifest is written where
  // LoadAutoStartManifest(Root()) looks. Specs differ in the port alone.
  AutoStartSpec Spec(const std::string& port) const { return {"/usr/bin/kivo", port, dir / "conf", Root()}; }

  TempDir dir;
  AutoStartHost host;

 private:
  std::string oldPath_;
};

TEST_F(FakeSystemctl, InstallWritesUnitAndManifestAndRemoveTakesBothAway) {
  // An Error converts to true on failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(SetAutoStart(Root(), true, Spec("8080"), host));
  // The reload comes first so that systemd knows the new unit when it is enabled.
  EXPECT_EQ(Calls(), "--user daemon-reload\n--user enable kivo.service\n");
  EXPECT_EQ(testing::ModeOf(Unit()), 0644u);
  EXPECT_EQ(testing::Slurp(Unit()), *AutoStartUnitText(Spec("8080")));
  EXPECT_EQ(testing::ModeOf(Manifest()), 0600u);
  EXPECT_EQ(testing::ModeOf(dir / "data/run"), 0700u);
  EXPECT_EQ(testing::Slurp(Manifest()), "{\n  \"binary\": \"/usr/bin/kivo\",\n  \"port\": \"8080\",\n  \"config_dir\": \"" +
                                            (dir / "conf") + "\",\n  \"data_dir\": \"" + Root() + "\"\n}\n");
  auto loaded = LoadAutoStartManifest(Root());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Port, "8080");

  ClearCalls();
  testing::Spit(dir / "code", "1");  // failures of disable and reload do not stop a removal
  // The port differs from the installed 8080, which shows that a removal does not depend on it.
  ASSERT_FALSE(SetAutoStart(Root(), false, Spec("8081"), host));
  EXPECT_EQ(Calls(), "--user disable kivo.service\n--user daemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(Unit()));
  EXPECT_FALSE(std::filesystem::exists(Manifest()));
  EXPECT_FALSE(SetAutoStart(Root(), false, Spec("8081"), host)) << "nothing installed is no failure";
}

TEST_F(FakeSystemctl, AFailingCallStopsTheInstallBeforeTheManifest) {
  testing::Spit(dir / "code", "3");
  testing::Spit(dir / "out", "  Failed to connect to bus\n");
  auto err = InstallAutoStart(Spec("8080"), host);
  ASSERT_TRUE(err);
  // The message joins the subcommand, the exit status and the output with its outer blanks and
  // newline trimmed.
  EXPECT_EQ(err.message(), "systemctl daemon-reload: exit status 3: Failed to connect to bus");
  EXPECT_TRUE(std::filesystem::exists(Unit())) << "the unit stays written";

  // The reload passes and enable fails: the manifest is still not written.
  const std::string script = dir / "bin/systemctl";
  // $1 is --user, so $2 holds the subcommand. For daemon-reload the test fails, the chain stops
  // and the script ends with 0.
  testing::Spit(script, "#!/bin/sh\necho \"$*\" >> '" + log() + "'\n[ \"$2\" = enable ] && echo no unit && exit 1\nexit 0\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  err = SetAutoStart(Root(), true, Spec("8080"), host);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "systemctl enable: exit status 1: no unit");
  EXPECT_FALSE(std::filesystem::exists(Manifest()));
}

TEST_F(FakeSystemctl, AHangingSystemctlIsEndedByTheTimeLimit) {
  // An empty file will do, as the script tests for existence alone.
  testing::Spit(dir / "hang", "");
  host.systemctlLimit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto err = InstallAutoStart(Spec("8080"), host);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("systemctl daemon-reload: time limit of 300 ms passed", 0), 0u) << err.message();
  // Far above the 300 ms limit and far below the script's 30 s sleep, so passing means the wait
  // was cut short.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(Calls(), "--user daemon-reload\n") << "enable is not tried after the reload failed";
}

TEST_F(FakeSystemctl, EnsureLeavesAnotherPortsAutostartAndReplacesABrokenManifest) {
  ASSERT_FALSE(SetAutoStart(Root(), true, Spec("8081"), host));
  const std::string unit_before = testing::Slurp(Unit());
  const std::string manifest_before = testing::Slurp(Manifest());
  ClearCalls();
  // The manifest names port 8081, so ensuring 8080 succeeds without doing anything.
  ASSERT_FALSE(EnsureAutoStart(Root(), Spec("8080"), host));
  EXPECT_EQ(Calls(), "") << "another instance's autostart stays in place";
  EXPECT_EQ(testing::Slurp(Unit()), unit_before);
  EXPECT_EQ(testing::Slurp(Manifest()), manifest_before);

  ASSERT_FALSE(EnsureAutoStart(Root(), Spec("8081"), host));
  EXPECT_EQ(Calls(), "--user daemon-reload\n--user enable kivo.service\n") << "the same port installs anew";

  // A manifest that cannot be parsed names no other port, so it does not hold back the install for
  // 8080.
  testing::Spit(Manifest(), "{broken");
  ASSERT_FALSE(EnsureAutoStart(Root(), Spec("8080"), host));
  auto loaded = LoadAutoStartManifest(Root());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Port, "8080");
  EXPECT_NE(testing::Slurp(Unit()).find("\"--port\" \"8080\""), std::string::npos);
}

// Without a user session bus the start-up's line says what is missing and
// how to switch autostart off; with one, the failure itself is the news.
TEST(AutoStartBus, TheFailureLineNamesTheMissingBusOrTheFailure) {
  TempDir dir;
  // A socket named "bus" as a session's runtime folder holds it.
  std::filesystem::create_directories(dir / "run-with-bus");
  // bind creates the socket file and no listen follows, so the expected true cannot come from a
  // successful connection.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string bus = dir / "run-with-bus/bus";
  // sun_path is a fixed array. The strict comparison leaves room for the ending NUL that memcpy
  // takes along.
  ASSERT_LT(bus.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, bus.c_str(), bus.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::filesystem::create_directories(dir / "run-without-bus");
  std::filesystem::create_directories(dir / "run-with-file");
  testing::Spit(dir / "run-with-file/bus", "not a socket");

  struct Case {
    const char* name;
    testing::EnvMap env;
    bool bus;
  };
  // A blank address counts as unset, and a file named bus counts only if it is a socket.
  const std::vector<Case> cases = {
      {"nothing set", {}, false},
      {"bus address", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}}, true},
      {"blank bus address", {{"DBUS_SESSION_BUS_ADDRESS", "  "}}, false},
      {"runtime folder with the bus", {{"XDG_RUNTIME_DIR", dir / "run-with-bus"}}, true},
      {"runtime folder without it", {{"XDG_RUNTIME_DIR", dir / "run-without-bus"}}, false},
      {"a plain file named bus", {{"XDG_RUNTIME_DIR", dir / "run-with-file"}}, false},
  };
  const Error failed = Error::New("systemctl daemon-reload: exit status 1: Failed to connect to bus");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvLookup env = testing::FixedEnv(c.env);
    EXPECT_EQ(HasUserSessionBus(env), c.bus);
    const std::string line = AutoStartFailureLine(failed, env, "/home/me/.kivo/conf/config.local.json");
    if (c.bus) {
      EXPECT_EQ(line, "failed to enable automatic startup: " + failed.message());
    } else {
      EXPECT_NE(line.find("needs a user session bus"), std::string::npos) << line;
      EXPECT_NE(line.find("\"auto_start_enabled\": false in /home/me/.kivo/conf/config.local.json"), std::string::npos)
          << line;
      // Without a bus the raw error is left out, as the advice replaces it.
      EXPECT_EQ(line.find("Failed to connect"), std::string::npos) << line;
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace kivo::app
