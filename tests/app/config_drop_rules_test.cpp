/*
 * Checks how drop-line rules are normalised, compared, merged with the required ones and read from
 * a configuration. Normalisation is tested first, since comparing and merging are expected to work
 * on its results: two spellings of one kind count as the same rule. The required rules are entries
 * 2, 5 and 11 of the default list, so the expectations depend on the order of that list. The last
 * test runs the same steps through LoadConfig on a real file.
 */
#include "app/config_drop_rules.h"

#include <gtest/gtest.h>

#include "app/config_file.h"
#include "test_support.h"

namespace kivo::app {
namespace {

using testing::FixedEnv;
using testing::Spit;
using testing::TempDir;

using Rule = LarkNotifyDropLineRule;

// The index is not checked, so it has to stay below the size of the default list, which is 12.
// Reordering the defaults changes what the callers get.
Rule Required(size_t index) { return DefaultLarkNotifyDropLineRules()[index]; }

// Each rule is normalised as a list of one, so a dropped rule shows as an empty result. Zero,
// negative and repeated groups go while the order stays: {0, 2, -1, 2, 1} becomes {2, 1}. The
// default spellings collapse to empty strings, as " Line " with "drop" does. A title alone keeps a
// rule alive, but a kind with groups and no title or pattern does not.
TEST(DropLineRulesTest, NormalFormOfKindsActionsAndGroups) {
  const struct {
    const char* name;
    Rule in;
    std::vector<Rule> out;  // empty: the rule vanishes
  } cases[] = {
      {"line spelled out", {" t ", " p ", " Line ", "drop", {}}, {{"t", "p", "", "", {}}}},
      {"head", {"", "p", "HEAD", "", {}}, {{"", "p", "block_head", "drop_block", {}}}},
      {"block", {"", "p", "block", "hide_block", {}}, {{"", "p", "block_head", "drop_block", {}}}},
      {"block-head keeping its head", {"", "p", "block-head", "Show_Head", {}}, {{"", "p", "block_head", "keep_head", {}}}},
      {"head only", {"", "p", "block_head", "head_only", {}}, {{"", "p", "block_head", "keep_head", {}}}},
      {"unknown action kept", {"", "p", "block_head", " Fold ", {}}, {{"", "p", "block_head", "fold", {}}}},
      {"group spellings and groups", {"", "p", "line-group", "drop", {0, 2, -1, 2, 1}},
       {{"", "p", "line_group", "", {2, 1}}}},
      {"group", {"", "p", "group", "", {3}}, {{"", "p", "line_group", "", {3}}}},
      {"unknown kind kept", {"", "p", " Fancy ", "x", {}}, {{"", "p", "fancy", "", {}}}},
      {"title only", {" only title ", "  ", "", "", {}}, {{"only title", "", "", "", {}}}},
      {"nothing left", {"  ", " ", "block", "", {1}}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(NormalizeLarkNotifyDropLineRules({tc.in}), tc.out);
  }
}

// Title and groups do not take part in the comparison. A rule that normalises to nothing is not
// even the same as its own copy.
TEST(DropLineRulesTest, SameRuleComparesPatternKindAndAction) {
  const struct {
    const char* name;
    Rule a, b;
    bool same;
  } cases[] = {
      {"other title and groups", {"a", "^x", "line_group", "", {1}}, {"b", "^x", "group", "", {2}}, true},
      {"spellings of one kind", {"", "^x", "head", "", {}}, {"", "^x", "block_head", "drop_block", {}}, true},
      {"other action", {"", "^x", "block_head", "keep_head", {}}, {"", "^x", "block_head", "", {}}, false},
      {"other pattern", {"", "^x", "", "", {}}, {"", "^y", "", "", {}}, false},
      {"pattern with blanks", {"", " ^x ", "", "", {}}, {"", "^x", "", "", {}}, true},
      {"a rule that vanishes", {"", "", "", "", {}}, {"", "", "", "", {}}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(SameLarkNotifyDropLineRule(tc.a, tc.b), tc.same);
    // The swapped call makes sure the order of the arguments does not matter.
    EXPECT_EQ(SameLarkNotifyDropLineRule(tc.b, tc.a), tc.same);
  }
}

TEST(DropLineRulesTest, MissingRequiredRulesComeFirst) {
  Rule mine{"mine", "^mine$", "", "", {}};
  Rule renamed_tool_rule = Required(2);
  renamed_tool_rule.Title = "我的工具规则";

  EXPECT_EQ(MergeRequiredLarkNotifyDropLineRules({mine}),
            (std::vector<Rule>{Required(2), Required(5), Required(11), mine}));
  // The same rule under another title counts as present and keeps its title.
  EXPECT_EQ(MergeRequiredLarkNotifyDropLineRules({mine, renamed_tool_rule}),
            (std::vector<Rule>{Required(5), Required(11), mine, renamed_tool_rule}));
  // The defaults already hold the three required rules, so merging adds nothing and only
  // normalises.
  EXPECT_EQ(MergeRequiredLarkNotifyDropLineRules(DefaultLarkNotifyDropLineRules()),
            NormalizeLarkNotifyDropLineRules(DefaultLarkNotifyDropLineRules()));
}

TEST(DropLineRulesTest, DefaultsHoldTheRequiredBlockRules) {
  auto rules = DefaultLarkNotifyDropLineRules();
  ASSERT_EQ(rules.size(), 12u);
  // These are the positions that Required() is called with in the other tests.
  for (size_t i : {2u, 5u, 11u}) {
    EXPECT_EQ(rules[i].Kind, "block_head") << i;
    EXPECT_EQ(rules[i].Action, "drop_block") << i;
  }
  EXPECT_EQ(rules[0].Pattern, rules[9].Pattern);
  // The dash class: hyphen-minus, U+2010..U+2012, U+2013, U+2014, U+2015, U+2500, U+2501, U+2550.
  EXPECT_EQ(rules[1].Pattern,
            "^\\s*[-\xE2\x80\x90-\xE2\x80\x92\xE2\x80\x93\xE2\x80\x94\xE2\x80\x95"
            "\xE2\x94\x80\xE2\x94\x81\xE2\x95\x90]{3,}\\s*$");
  // The last four characters show that the blank sits inside the closing character class. The
  // subtraction needs a pattern of at least four characters.
  EXPECT_EQ(rules[6].Pattern.substr(rules[6].Pattern.size() - 4), " ]+$");
}

TEST(DropLineRulesTest, PlainPatternTextsLoadAsLineRules) {
  TempDir dir;
  const std::string path = dir / "config.local.json";
  Spit(path, R"({"lark_notify_drop_line_patterns": [" ^DEBUG ", "^trace"]})");
  // The old form of the list holds bare strings. They come out trimmed, without title, kind or
  // action, and behind the three required rules, because neither matches one of them.
  auto loaded = LoadConfig(path, FixedEnv({}));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Effective.LarkNotifyDropLineRules,
            (std::vector<Rule>{Required(2), Required(5), Required(11), {"", "^DEBUG", "", "", {}},
                               {"", "^trace", "", "", {}}}));
}

}  // namespace
}  // namespace kivo::app
