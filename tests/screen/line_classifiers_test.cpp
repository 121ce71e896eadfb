/*
 * Sorts single screen rows into separator rules, status rows, footers, suggestions and reply text,
 * then checks the helpers that apply those decisions to whole screens. The tables pin exact
 * wordings, because a reply line that resembles a status row must not be taken for one. The
 * multi-row checks rest on the single-row ones: a tail is active while its rows all pass as
 * status, and the drop functions remove the rows that a classifier accepts.
 */
#include "screen/line_classifiers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::screen {
namespace {

struct LineCase {
  std::string line;
  bool want;
};

// Length matters as well as the character: "--" and "——" are too short, while "─ ─" passes with
// two strokes and a gap. Different line characters may be mixed, but box corners, asterisks and
// the U+2010 hyphen make a row something else.
TEST(LineClassifiersTest, IsPureHorizontalRuleLineTable) {
  const std::vector<LineCase> cases = {
      {"---", true},        {"--", false},          {"  ───  ", true},     {"─ ─", true},
      {"═══", true},        {"━━━━", true},         {"╌╌╌", true},         {"┄┅┈┉╍", true},
      {"———", true},        {"——", false},          {"―――", true},         {"___", true},
      {"= = =", true},      {"***", false},         {"--a", false},        {"", false},
      {"   ", false},       {"╭──╮", false},        {"‐‐‐", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPureHorizontalRuleLine(c.line), c.want) << c.line;
  }
}

// Blank rows count as status so that they do not end a tail of status rows. Letter case is
// ignored, and a key name or "browse" needs its context: "ctrl+o" and "browse files" fail, "ctrl+o
// to preview" and "browse ↑" pass.
TEST(LineClassifiersTest, IsCodexInteractionStatusLineTable) {
  const std::vector<LineCase> cases = {
      {"", true},
      {"   ", true},
      {"  gpt-5 high · ~/proj", true},
      {"GPT-5-codex", true},
      {"1 background terminal running · /ps to view", true},
      {"Working (3s • esc to interrupt)", true},
      {"ctrl+o to preview", true},
      {"ctrl+o", false},
      {"Comfortable view", true},
      {"ctrl+t transcript", true},
      {"ctrl+e expand", true},
      {"browse ↑", true},
      {"↓ browse", true},
      {"browse with ctrl+p", true},
      {"browse files", false},
      {"Yes, continue", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCodexInteractionStatusLine(c.line), c.want) << c.line;
  }
}

TEST(LineClassifiersTest, CodexInteractionHasActiveTail) {
  // With no rows there is nothing to contradict the status, so the tail is active.
  EXPECT_TRUE(CodexInteractionHasActiveTail({}));
  EXPECT_TRUE(CodexInteractionHasActiveTail({"", "gpt-5 high · ~/x", "  "}));
  EXPECT_FALSE(CodexInteractionHasActiveTail({"", "a reply line"}));
  // The second argument is the first row to look at, so the reply on row 0 is not seen. A start
  // past the end behaves like an empty list.
  EXPECT_TRUE(CodexInteractionHasActiveTail({"a reply line", ""}, 1));
  EXPECT_TRUE(CodexInteractionHasActiveTail({"a reply line"}, 5));
}

}  // namespace
}  // namespace kivo::screen

namespace kivo::screen {
namespace {

// Each sample belongs to at most one of the three groups. A model name alone is no footer here and
// needs the path after it, while the braces in "Implement {feature}" are literal text.
TEST(LineClassifiers, StatusFooterAndSuggestionRows) {
  struct Case {
    std::string line;
    bool transient, footer, suggestion;
  } cases[] = {
      {"• Working (3s • esc to interrupt)", true, false, false},
      {"Worked for 1m 02s", true, false, false},
      {"Context left 40%", true, false, false},
      {"Tokens used 12k", true, false, false},
      {"1 background terminal running · /ps to view", true, false, false},
      {"Stream disconnected before completion", true, false, false},
      {"gpt-5.1-codex high · ~/proj", false, true, false},
      {"gpt-5.1-codex high", false, false, false},
      {"Implement {feature}", false, false, true},
      {"› Run /review on my current changes", false, false, true},
      {"Implementing the feature now", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTransientStatusLine(c.line), c.transient) << c.line;
    EXPECT_EQ(IsPromptStatusLine(c.line), c.footer) << c.line;
    EXPECT_EQ(IsCodexSuggestionLine(c.line), c.suggestion) << c.line;
  }
  EXPECT_TRUE(StartsCodexResponseBlock("  ■ Error"));
  EXPECT_FALSE(StartsCodexResponseBlock("- item"));
  EXPECT_TRUE(ContainsTransientStatusLine("a\r\n  esc to interrupt  "));
  // This form removes both the footer and the status row and joins the rest with line feeds; the
  // next one removes the footer and keeps the status row.
  EXPECT_EQ(DropCodexPromptStatusLines("a\r\ngpt-5 ~/p\nesc to interrupt\nb"), "a\nb");
  EXPECT_EQ(DropCodexFooterStatusLines("a\ngpt-5 ~/p\nesc to interrupt"), "a\nesc to interrupt");
}

}  // namespace
}  // namespace kivo::screen
