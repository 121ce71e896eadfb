#include "app/cli_options.h"

#include <gtest/gtest.h>

namespace kivo::app {
namespace {

struct Case {
  std::vector<std::string> args;
  StartupOptions want;  // compared when error is empty
  std::string error;
};

StartupOptions Opts(std::function<void(StartupOptions&)> edit) {
  StartupOptions o;
  edit(o);
  return o;
}

void ExpectSame(const StartupOptions& got, const StartupOptions& want) {
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.ConfigDir, want.ConfigDir);
  EXPECT_EQ(got.Version, want.Version);
  EXPECT_EQ(got.ResetSettingsPassword, want.ResetSettingsPassword);
  EXPECT_EQ(got.InstallAgentHooks, want.InstallAgentHooks);
  EXPECT_EQ(got.NoOpen, want.NoOpen);
}

TEST(StartupOptionsTest, ParsesTheCommandLineAsUsersOfSuchToolsExpect) {
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {{"--port", "9090"}, Opts([](auto& o) { o.Port = "9090"; }), ""},
      {{"-port=9090"}, Opts([](auto& o) { o.Port = "9090"; }), ""},
      {{"-p", "9091"}, Opts([](auto& o) { o.Port = "9091"; }), ""},
      {{"--p=9092"}, Opts([](auto& o) { o.Port = "9092"; }), ""},
      // A value is taken as it comes, even when it looks like an option.
      {{"--port", "--no-open"}, Opts([](auto& o) { o.Port = "--no-open"; }), ""},
      {{"--port", "1", "-p", "2"}, Opts([](auto& o) { o.Port = "2"; }), ""},
      {{"-v"}, Opts([](auto& o) { o.Version = true; }), ""},
      {{"--version=true", "--install-agent-hooks"},
       Opts([](auto& o) { o.Version = o.InstallAgentHooks = true; }), ""},
      {{"--no-open=false"}, {}, ""},
      {{"--no-open=1", "-reset-settings-password=T"},
       Opts([](auto& o) { o.NoOpen = o.ResetSettingsPassword = true; }), ""},
      {{"--config-dir", "  /etc/kivo/  "}, Opts([](auto& o) { o.ConfigDir = "/etc/kivo"; }), ""},
      {{"--config-dir=conf/../my conf"}, Opts([](auto& o) { o.ConfigDir = "/start/here/my conf"; }), ""},
      {{"--config-dir", "   "}, {}, ""},
      {{"--no-open", "--"}, Opts([](auto& o) { o.NoOpen = true; }), ""},
      // Errors.
      {{"version"}, {}, "unexpected arguments: version"},
      {{"--no-open", "run", "now"}, {}, "unexpected arguments: run now"},
      {{"--", "--no-open"}, {}, "unexpected arguments: --no-open"},
      {{"-"}, {}, "unexpected arguments: -"},
      {{"-h"}, {}, "flag: help requested"},
      {{"--help"}, {}, "flag: help requested"},
      {{"--codex-notify"}, {}, "flag provided but not defined: -codex-notify"},
      {{"--portt", "1"}, {}, "flag provided but not defined: -portt"},
      {{"---port", "1"}, {}, "bad flag syntax: ---port"},
      {{"-=1"}, {}, "bad flag syntax: -=1"},
      {{"--port"}, {}, "flag needs an argument: -port"},
      {{"--no-open=yes"}, {}, "invalid boolean value \"yes\" for -no-open: parse error"},
      {{"-v=TrUe"}, {}, "invalid boolean value \"TrUe\" for -v: parse error"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto got = ParseStartupOptions(c.args, "/start/here");
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    ExpectSame(*got, c.want);
  }
}

TEST(StartupOptionsTest, HelpIsTheParsersOwnError) {
  auto got = ParseStartupOptions({"-help"}, "/");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrHelp()));
}

}  // namespace
}  // namespace kivo::app
