/*
 * Checks how ParseStartupOptions turns an argument list and a start directory into StartupOptions
 * or an error, and whether UsageText agrees with it. A table drives the parsing checks: each row
 * goes through the parser and ends in either an exact match of the error message or a
 * field-by-field comparison. The usage test looks up expected lines in the help text, then feeds
 * the options back to the parser.
 */
#include "app/cli_options.h"

#include <gtest/gtest.h>

namespace kivo::app {
namespace {

// A non-empty error also marks the row as one that must fail, so such rows leave want as {}.
struct Case {
  std::vector<std::string> args;
  StartupOptions want;  // compared when error is empty
  std::string error;
};

// Edits a default-constructed value, so a row states just the fields it changes and ExpectSame
// still holds the others to their defaults.
StartupOptions Opts(std::function<void(StartupOptions&)> edit) {
  StartupOptions o;
  edit(o);
  return o;
}

// Each field has its own EXPECT, so one run reports all mismatches by name. A field added to
// StartupOptions goes unchecked until it gets a line here.
void ExpectSame(const StartupOptions& got, const StartupOptions& want) {
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.ConfigDir, want.ConfigDir);
  EXPECT_EQ(got.Version, want.Version);
  EXPECT_EQ(got.ResetSettingsPassword, want.ResetSettingsPassword);
  EXPECT_EQ(got.InstallAgentHooks, want.InstallAgentHooks);
  EXPECT_EQ(got.NoOpen, want.NoOpen);
}

TEST(StartupOptionsTest, ParsesTheCommandLineAsUsersOfSuchToolsExpect) {
  // One dash or two are equal, and a repeated option keeps its last value. A relative directory is
  // joined to the start directory and normalised: "conf/../my conf" becomes "/start/here/my conf".
  // Parsing stops at the first plain argument or after "--", so in {"--", "--no-open"} the second
  // item is reported as left over.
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
    // Brackets keep argument boundaries visible in a failure: {"--port", "1"} shows as
    // [--port][1].
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto got = ParseStartupOptions(c.args, "/start/here");
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      // A failed result has no options to compare, so the dereference below must not be reached.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    ExpectSame(*got, c.want);
  }
}

TEST(StartupOptionsTest, HelpIsTheParsersOwnError) {
  auto got = ParseStartupOptions({"-help"}, "/");
  ASSERT_FALSE(got.ok());
  // Compares with the ErrHelp value rather than the text, so callers can tell a help request from
  // a real mistake.
  EXPECT_TRUE(got.error().Is(ErrHelp()));
}

// Each line of the help names one option or command, its value and what it
// does; an option the parser accepts but the help leaves out is a fault.
TEST(StartupOptionsTest, UsageNamesEveryOptionWithItsValueAndEveryCommand) {
  const std::string usage = UsageText();
  // Matches a whole name column: the line break and two spaces before it, and the space after,
  // keep "--install-agent-hooks" from matching the "kivo --install-agent-hooks" line. An empty
  // result means no such line.
  auto line_with = [&usage](const std::string& names) {
    size_t at = usage.find("\n  " + names + " ");
    if (at == std::string::npos) return std::string();
    ++at;  // past the line break
    // On a last line without a line break, find gives npos and substr cuts the oversized count at
    // the end of the text.
    return usage.substr(at, usage.find('\n', at) - at);
  };
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"-p, --port <text>", "HTTP listen port"},
      {"--config-dir <text>", "config file directory"},
      {"-v, --version", "print version"},
      {"--reset-settings-password", "reset the local settings password"},
      {"--install-agent-hooks", "install Codex and Claude completion hooks"},
      {"--no-open", "do not open the browser"},
      {"-h, --help", "print this help"},
      {"kivo status", "show the running Kivo service"},
      {"kivo stop", "stop the running Kivo service"},
      {"kivo restart", "restart the running Kivo service"},
      {"kivo --install-agent-hooks", "install Codex and Claude completion hooks"},
  };
  for (const auto& [names, text] : rows) {
    SCOPED_TRACE(names);
    const std::string line = line_with(names);
    ASSERT_FALSE(line.empty()) << usage;
    EXPECT_NE(line.find(text), std::string::npos) << line;
  }
  // The options the help shows are the ones the parser takes.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-p", "1"}, {"--port", "1"}, {"--config-dir", "/x"}, {"-v"}, {"--version"},
           {"--reset-settings-password"}, {"--install-agent-hooks"}, {"--no-open"}}) {
    // The help options are left out because they return an error. This list is separate from rows,
    // so a new option must be added to both.
    EXPECT_TRUE(ParseStartupOptions(args, "/").ok()) << args.front();
  }
}

}  // namespace
}  // namespace kivo::app
