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
  EXPECT_TRUE(CodexInteractionHasActiveTail({}));
  EXPECT_TRUE(CodexInteractionHasActiveTail({"", "gpt-5 high · ~/x", "  "}));
  EXPECT_FALSE(CodexInteractionHasActiveTail({"", "a reply line"}));
  EXPECT_TRUE(CodexInteractionHasActiveTail({"a reply line", ""}, 1));
  EXPECT_TRUE(CodexInteractionHasActiveTail({"a reply line"}, 5));
}

}  // namespace
}  // namespace kivo::screen
