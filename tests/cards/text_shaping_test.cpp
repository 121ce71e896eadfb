// The card text shaping: drop-line rules, truncation, the launch-environment
// guard, the Codex fragment removal and soft-wrap joining.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cards/agent_cleaning.h"
#include "cards/drop_line_filters.h"
#include "cards/launch_guard.h"
#include "cards/notify_settings.h"
#include "cards/text_limits.h"
#include "cards/wrapped_lines.h"

namespace kivo::cards {
namespace {

// The fields are title, pattern, kind, action and groups. An empty kind makes a line rule, which
// drops each matching row.
LarkNotifyDropLineRule Line(std::string pattern) { return {"", std::move(pattern), "", "", {}}; }
LarkNotifyDropLineRule Block(std::string pattern, std::string action = "drop_block") {
  return {"", std::move(pattern), "block_head", std::move(action), {}};
}
// The numbers are the capture groups whose text is cut out of a row; the rest of the row stays.
LarkNotifyDropLineRule Group(std::string pattern, std::vector<int64_t> groups) {
  return {"", std::move(pattern), "line_group", "", std::move(groups)};
}

// The check is an EXPECT because ASSERT works only in functions that return void.
std::string Apply(const std::vector<LarkNotifyDropLineRule>& rules, const std::string& text) {
  auto compiled = CompileLarkNotifyDropLineRules(rules);
  EXPECT_TRUE(compiled.ok());
  return ApplyLarkNotifyFilters(text, **compiled);
}

// A marker, white space, then a whole tool word: \b lets "• Read a.go" match but not "• Ready",
// and "• Done" fails on the word itself.
const std::string kCodexToolBlock = R"(^\s*[•⏺]\s+(?:Ran|Explored|Edited?|Read|Bash)\b.*)";

TEST(DropLineRules, CompileErrorsNameTheRule) {
  // Group 0 does not count as a capture group, so {0} leaves none to cut. {1, 3} fails on 3,
  // because "^(x)$" has a single group.
  struct Case {
    LarkNotifyDropLineRule rule;
    std::string want;
  } cases[] = {
      {{"", "x", "sideways", "", {}}, "invalid lark notify filter kind \"sideways\""},
      {{"", "x", "block", "explode", {}}, "invalid lark notify block filter action \"explode\""},
      {{"标题", "(", "", "", {}}, "invalid lark notify drop line pattern \"(\" (标题): missing ): ("},
      {{"", "[", "", "", {}}, "invalid lark notify drop line pattern \"[\": missing ]: ["},
      {Group("^(x)$", {0}), "lark notify line group filter \"^(x)$\" requires at least one capture group"},
      {Group("^(x)$", {1, 3}), "lark notify line group filter \"^(x)$\" references missing capture group 3"},
  };
  for (const auto& c : cases) {
    // The valid rule in front shows that one bad rule fails the whole list and that the message
    // names the bad one.
    auto compiled = CompileLarkNotifyDropLineRules({Line("ok"), c.rule});
    ASSERT_FALSE(compiled.ok()) << c.want;
    EXPECT_EQ(compiled.error().message(), c.want);
  }
  // A blank pattern is skipped whatever its kind.
  EXPECT_TRUE(CompileLarkNotifyDropLineRules({{"t", "  ", "sideways", "", {}}}).ok());
}

TEST(DropLineRules, ABadListLeavesTheRulesInForce) {
  ASSERT_TRUE(SetLarkNotifyDropLineRules({Line("^drop me$")}).ok());
  // "^other$" is valid and comes first, yet "other" survives the filter below: a list is stored
  // whole or not at all.
  EXPECT_FALSE(SetLarkNotifyDropLineRules({Line("^other$"), Line("(")}).ok());
  EXPECT_EQ(ApplyConfiguredLarkNotifyFilters("keep\ndrop me\nother"), "keep\nother");
  EXPECT_EQ(CurrentCardTextSettings().DropLineRules, std::vector<LarkNotifyDropLineRule>{Line("^drop me$")});
  // The rules are shared by the whole process, so they are emptied before other tests run.
  ASSERT_TRUE(SetLarkNotifyDropLineRules({}).ok());
  // No rules: the text comes back byte for byte, carriage returns included.
  EXPECT_EQ(ApplyConfiguredLarkNotifyFilters("a\r\nb\rc"), "a\r\nb\rc");
}

TEST(DropLineRules, NormalFormOfRules) {
  std::vector<LarkNotifyDropLineRule> rules = {
      {" t ", " p ", " Block-Head ", " HIDE_BLOCK ", {0, 2, 2, -1, 1}},
      {"", "q", "group", "drop", {1}},
      {"  ", "  ", "line", "", {}},
      {"", "r", "weird", "", {}},
  };
  // Text is trimmed, and kind and action are brought to one spelling: " Block-Head " becomes
  // "block_head" and " HIDE_BLOCK " becomes "drop_block". Groups keep their first-seen order
  // without repeats or values below 1, so {0, 2, 2, -1, 1} gives {2, 1}. An action on a group rule
  // is dropped, and a rule with a blank pattern disappears. The unknown kind "weird" is kept,
  // which leaves it to the compile step to report.
  std::vector<LarkNotifyDropLineRule> want = {
      {"t", "p", "block_head", "drop_block", {2, 1}},
      {"", "q", "line_group", "", {1}},
      {"", "r", "weird", "", {}},
  };
  EXPECT_EQ(NormalizeLarkNotifyDropLineRules(rules), want);
}

TEST(DropLineRules, BlocksAndLines) {
  // In the Codex case "• Ran" opens a block that takes in the indented row and the unindented
  // "FAIL" row; "• Done" opens the next block, whose head does not match, so it stays. Without a
  // marker, the unindented "reply" is enough to end the "Tip:" block.
  struct Case {
    const char* name;
    std::vector<LarkNotifyDropLineRule> rules;
    std::string text;
    std::string want;
  } cases[] = {
      {"a Codex tool block goes with its output and the unindented rows after it",
       {Block(kCodexToolBlock)},
       "intro\n• Ran go test\n  ok  ./...\nFAIL tail line\n• Done: all green",
       "intro\n• Done: all green"},
      {"keep_head keeps the head row only", {Block(kCodexToolBlock, "keep_head")},
       "• Read a.go\n  120 lines\n• Fixed it", "• Read a.go\n• Fixed it"},
      {"outside a marker block an unindented row opens a block", {Block("^Tip:")},
       "Tip: use /help\n  more tip\nreply", "reply"},
      {"leading blank rows form a block of their own", {Block("^\\s*$")}, "\n\nreply\n", "reply\n"},
      {"line rules drop whole rows, CR LF read as LF", {Line("^\\s*$")}, "a\r\n\r\nb\rc", "a\nb\nc"},
      {"touching groups merge; a row cut to nothing stays empty", {Group("(a)(b)", {1, 2})}, "xabyab\nab",
       "xy\n"},
      {"later rules see the cut row", {Group("^(> )", {1}), Line("^secret")}, "> secret\n> fine", "fine"},
  };
  // The group case cuts each match in a row: "xabyab" loses "ab" twice and gives "xy", while "ab"
  // becomes an empty row, hence the trailing newline. Rules run in list order, so "> secret" is
  // first cut to "secret" and then dropped.
  for (const auto& c : cases) EXPECT_EQ(Apply(c.rules, c.text), c.want) << c.name;
}

TEST(TextLimits, LinesThenRunes) {
  std::string lines;
  for (int i = 1; i <= 301; ++i) lines += (i > 1 ? "\n" : "") + std::to_string(i);
  // 301 rows against a limit of 300: row 1 goes, and no marker is put in front of row 2.
  std::string cut = TruncateForLarkWith(lines, 300);
  EXPECT_EQ(cut.substr(0, 2), "2\n");
  EXPECT_EQ(TruncateLinesFromTail("a\nb", 2, "[x]"), "a\nb");
  EXPECT_EQ(TruncateLinesFromTail("a\nb\nc", 2, "[x]"), "[x]b\nc");

  // One character of three bytes plus 12000 others is 12001 runes, one over the limit. The marker
  // with its newline takes 12 runes, so 11988 of the text's last runes remain and the result is
  // 12000 again.
  std::string runes = "起" + std::string(12000, 'x');
  std::string truncated = TruncateForLarkWith(runes, 300);
  EXPECT_EQ(truncated, "[truncated]\n" + std::string(11988, 'x'));
  std::string exact(12000, 'y');
  EXPECT_EQ(TruncateForLarkWith(exact, 300), exact);
  // Invalid bytes count as one rune each and are never split further.
  std::string invalid = std::string(12001, '\xff');
  EXPECT_EQ(TruncateForLarkWith(invalid, 300).size(), 12 + 11988u);
}

TEST(LaunchGuard, SetUpAssignmentsAndTheSessionToken) {
  // A variable name counts when it is assigned or unset, even if the terminal broke the name over
  // two rows; a mere mention does not. The token counts wherever it is printed, also across a
  // break, and an empty token matches nothing.
  struct Case {
    std::string text;
    std::string token;
    bool secret;
  } cases[] = {
      {"export KIVO_SESSION_TOKEN=abc", "", true},
      {"KIVO_SESSION_\nTOKEN=abc (wrapped by the terminal)", "", true},
      {"export KIVO_API_URL='http://127.0.0.1:8080'", "", true},
      {"KIVO_SESSION_ID=sess-1", "", true},
      {"export CLAUDE_CONFIG_DIR=/x", "", true},
      {"CODEX_HOME=/x codex", "", true},
      {"unset   CODEX_HOME;", "", true},
      {"WENDLE_HOOK_TOKEN=x", "", true},
      {"the variable KIVO_SESSION_TOKEN holds it", "", false},
      {"printed tok-123\n", "tok-123", true},
      {"printed tok-\n123", "tok-123", true},
      {"nothing here", "tok-123", false},
      {"nothing here", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainsLaunchSecret(c.text, c.token), c.secret) << c.text;
    // A hit replaces the whole text with the running text rather than cutting out the matching
    // part.
    EXPECT_EQ(GuardLaunchEnvironment(c.text, c.token), c.secret ? std::string(kCardRunningText) : c.text);
  }
  EXPECT_EQ(GuardLaunchEnvironment("CODEX_HOME=/x", "", true), kCardStartingText);
  EXPECT_FALSE(ContainsInternalLaunchEnvironment("tok-123"));
}

TEST(AgentCleaning, LeadingCodexToolFragment) {
  // The indented row is the end of a tool call without its head row. It is removed only in agent
  // mode, for the codex and traecli kinds, and when a "•" block follows. A first row that does not
  // look like tool output stays, as "A plain reply line" shows.
  const std::string fragment = "  └ Read a.go, b.go\n\n• Fixed the parser.\n  More.";
  struct Case {
    std::string text;
    SessionMode mode;
    std::string kind, want;
  } cases[] = {
      {fragment, SessionMode::kAgent, "codex", "• Fixed the parser.\n  More."},
      {fragment, SessionMode::kAgent, " TraeCLI ", "• Fixed the parser.\n  More."},
      {fragment, SessionMode::kShell, "codex", fragment},
      {fragment, SessionMode::kAgent, "claude", fragment},
      {"Process exited with code 1\n• Tests fail.", SessionMode::kAgent, "codex", "• Tests fail."},
      {"ctrl + t to view transcript\n• Done.", SessionMode::kAgent, "codex", "• Done."},
      {"A plain reply line\n• Done.", SessionMode::kAgent, "codex", "A plain reply line\n• Done."},
      {"• Done.\n  └ tail", SessionMode::kAgent, "codex", "• Done.\n  └ tail"},
      {"  └ no block follows", SessionMode::kAgent, "codex", "  └ no block follows"},
      {"   ", SessionMode::kAgent, "codex", "   "},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanLarkNotifyContentForAgent(c.text, c.mode, c.kind), c.want) << c.text;
}

TEST(WrappedLines, SoftWrapsJoinOtherBreaksStay) {
  // A join removes the break and adds no space, so "retu" and "rns" give "returns". Sentence
  // punctuation before the break, or a list marker or numbered diff row after it, keeps it. After
  // a closing fence joining starts again: "ef" and "gh" become "efgh".
  struct Case {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"letters on both sides", "The parser now retu\nrns an error", "The parser now returns an error"},
      {"CJK continues", "已改为流式读\n取每一行", "已改为流式读取每一行"},
      {"a full stop ends the row", "First sentence.\nSecond", "First sentence.\nSecond"},
      {"a colon ends the row", "Files:\nmain.go", "Files:\nmain.go"},
      {"CJK punctuation ends the row", "已完成，\n下一步", "已完成，\n下一步"},
      {"a list item starts its row", "Steps\n1. build\n2) test\n三、发布", "Steps\n1. build\n2) test\n三、发布"},
      {"five digits are no list marker", "id\n12345. x", "id12345. x"},
      {"a numbered diff row starts its row", "patch\n12 + added", "patch\n12 + added"},
      {"inside a fence nothing joins", "```\nab\ncd\n```\nef\ngh", "```\nab\ncd\n```\nefgh"},
      {"a blank row stays", "ab\n\ncd", "ab\n\ncd"},
      {"the joined row keeps its indentation", "ab\n  cd", "ab  cd"},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeTerminalWrappedLinesForLark(c.text), c.want) << c.name;
  EXPECT_TRUE(IsMarkdownCodeFenceLine("  ~~~ python"));
  EXPECT_FALSE(IsMarkdownCodeFenceLine("``"));
}

TEST(NotifySettings, ValuesBelowOneStoreTheFallbacks) {
  // A setter given 0 or less stores its default, 300 or 100, instead of refusing the call or
  // keeping the old value.
  SetLarkNotifyMaxLines(0);
  SetLarkNotifyFallbackTailLines(-3);
  EXPECT_EQ(LarkNotifyMaxLines(), 300);
  EXPECT_EQ(LarkNotifyFallbackTailLines(), 100);
  SetLarkNotifyMaxLines(2);
  EXPECT_EQ(TruncateForLark("a\nb\nc"), "b\nc");
  // The settings are shared by the process, so the limit of 2 has to be put back before other
  // tests truncate text.
  SetLarkNotifyMaxLines(300);
  SetLarkNotifyMergeWrappedLines(true);
  EXPECT_TRUE(CurrentCardTextSettings().MergeWrappedLines);
  SetLarkNotifyMergeWrappedLines(false);
}

}  // namespace
}  // namespace kivo::cards
