/*
 * Checks the mapping between agent kinds and their texts in both directions, then the separate
 * mapping from a program's name and arguments to a kind, then the grouping of kinds into families.
 * Each test walks its own table and puts the row in a SCOPED_TRACE, so a failure names the row
 * that broke. The same word can get different answers from different lookups: "custom" is the text
 * of a kind but not a program's name, while "claude-code" is a program's name but not the text of
 * a kind.
 */
#include "common/agent_kind.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(AgentKindTest, EveryKindReadsBackFromItsOwnText) {
  const std::pair<AgentKind, std::string_view> cases[] = {
      {AgentKind::Codex, "codex"},          {AgentKind::Claude, "claude"},
      {AgentKind::Viruz, "viruz"},          {AgentKind::ViruzCodex, "viruz-codex"},
      {AgentKind::ViruzClaude, "viruz-claude"}, {AgentKind::Traecli, "traecli"},
      {AgentKind::Custom, "custom"},
  };
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(AgentKindText(kind), text);
    EXPECT_EQ(ParseAgentKind(text), kind);
    // The wider parser takes current texts as well, so a caller that accepts former names needs
    // only this one call.
    EXPECT_EQ(ParseAgentKindOrFormerName(text), kind);
  }
  EXPECT_EQ(AgentKindText(AgentKind::Unknown), "");
}

TEST(AgentKindTest, OtherTextsAreUnknownAndFormerNamesOnlyWhereAsked) {
  // Texts are read exactly: case and space are the caller's to clean.
  for (std::string_view text : {"", "Codex", " codex", "codex ", "CUSTOM", "gemini", "opencode", "claude-code",
                                "traex", "viruz x codex"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseAgentKind(text), AgentKind::Unknown);
    // Accepting former names brings no other leniency: the wider parser refuses the same near
    // misses.
    EXPECT_EQ(ParseAgentKindOrFormerName(text), AgentKind::Unknown);
  }
  const std::pair<std::string_view, AgentKind> former[] = {
      {"aiden", AgentKind::Viruz}, {"aiden-codex", AgentKind::ViruzCodex}, {"aiden-claude", AgentKind::ViruzClaude}};
  for (const auto& [text, kind] : former) {
    SCOPED_TRACE(text);
    // A former name has to be asked for: "aiden-codex" is Unknown to the strict parser and
    // ViruzCodex to the wider one.
    EXPECT_EQ(ParseAgentKind(text), AgentKind::Unknown);
    EXPECT_EQ(ParseAgentKindOrFormerName(text), kind);
  }
  EXPECT_EQ(ParseAgentKindOrFormerName("Aiden"), AgentKind::Unknown);
}

TEST(AgentKindTest, ProgramNames) {
  const std::pair<std::string_view, AgentKind> cases[] = {
      {"codex", AgentKind::Codex},    {"claude", AgentKind::Claude}, {"claude-code", AgentKind::Claude},
      {"viruz", AgentKind::Viruz},    {"aiden", AgentKind::Viruz},   {"traecli", AgentKind::Traecli},
      {"traex", AgentKind::Traecli},  {"custom", AgentKind::Unknown}, {"viruz-codex", AgentKind::Unknown},
      {"gemini", AgentKind::Unknown}, {"", AgentKind::Unknown},       {"Codex", AgentKind::Unknown},
  };
  for (const auto& [base, kind] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(AgentKindOfProgram(base), kind);
    // The two functions have to agree row by row: "viruz" and "aiden" give true, while
    // "viruz-codex", a kind's text but no program's name, gives false.
    EXPECT_EQ(IsViruzProgramName(base), kind == AgentKind::Viruz);
  }
}

TEST(AgentKindTest, TheViruzProgramsXForms) {
  struct Case {
    std::string_view base;
    std::vector<std::string> args;
    AgentKind want;
  };
  // The "x" must come first and the agent second, both matched exactly, and later arguments do not
  // matter. So x, codex, resume, --last is Codex, but --permission-mode, x, codex is Unknown
  // because "x" is no longer in front.
  const Case cases[] = {
      {"viruz", {"x", "codex"}, AgentKind::Codex},
      {"viruz", {"x", "codex", "resume", "--last"}, AgentKind::Codex},
      {"aiden", {"x", "codex"}, AgentKind::Codex},
      {"viruz", {"x", "claude", "--dangerously-skip-permissions"}, AgentKind::Claude},
      {"aiden", {"x", "claude"}, AgentKind::Claude},
      {"viruz", {"x", "gemini"}, AgentKind::Unknown},
      {"viruz", {"x", "Codex"}, AgentKind::Unknown},
      {"viruz", {"X", "codex"}, AgentKind::Unknown},
      {"viruz", {"x"}, AgentKind::Unknown},
      {"viruz", {"codex"}, AgentKind::Unknown},
      {"viruz", {"--permission-mode", "x", "codex"}, AgentKind::Unknown},
      {"viruz", {}, AgentKind::Unknown},
      {"codex", {"x", "codex"}, AgentKind::Unknown},
      {"Viruz", {"x", "codex"}, AgentKind::Unknown},
      {"", {"x", "claude"}, AgentKind::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + ::testing::PrintToString(c.args));
    EXPECT_EQ(ViruzSubAgent(c.base, c.args), c.want);
  }
}

TEST(AgentKindTest, Families) {
  struct Case {
    AgentKind kind;
    bool codex, claude;
  };
  // No row is in both families. Traecli counts as Codex and Viruz as Claude, while the two
  // combined Viruz kinds are in neither.
  const Case cases[] = {
      {AgentKind::Codex, true, false},       {AgentKind::Traecli, true, false},
      {AgentKind::Claude, false, true},      {AgentKind::Viruz, false, true},
      {AgentKind::ViruzCodex, false, false}, {AgentKind::ViruzClaude, false, false},
      {AgentKind::Custom, false, false},     {AgentKind::Unknown, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(AgentKindText(c.kind));
    EXPECT_EQ(InCodexFamily(c.kind), c.codex);
    EXPECT_EQ(InClaudeFamily(c.kind), c.claude);
    // Reporting turns follows from being in either family, so moving a kind in or out of one
    // changes this answer too.
    EXPECT_EQ(ReportsTurns(c.kind), c.codex || c.claude);
  }
}

}  // namespace
}  // namespace kivo
