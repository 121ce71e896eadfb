/*
 * Checks the card text settings that free functions set and CurrentCardTextSettings reads back. A
 * list of drop-line rules is taken or refused as a whole, with an exact message, while the two
 * line limits replace an unusable number by a default.
 */
#include "app/settings_service_cards.h"

#include <gtest/gtest.h>

namespace kivo::app {
namespace {

TEST(CardTextSettingsTest, ABadRuleIsRefusedAndTheRulesInForceStay) {
  const std::vector<LarkNotifyDropLineRule> good = {{"空行", "^\\s*$", "", "", {}},
                                                     {"", "^(a)(b)$", "line_group", "", {2}}};
  ASSERT_TRUE(SetLarkNotifyDropLineRules(good).ok());

  struct Case {
    LarkNotifyDropLineRule rule;
    std::string error;
  };
  // In the last case ^(x)$ has one capture group and {1, 2} asks for two, so the message names 2,
  // not 1.
  const std::vector<Case> cases = {
      {{"", "x", "sideways", "", {}}, "invalid lark notify filter kind \"sideways\""},
      {{"", "x", "block_head", "explode", {}}, "invalid lark notify block filter action \"explode\""},
      {{"标题", "(", "", "", {}}, "invalid lark notify drop line pattern \"(\" (标题): missing ): ("},
      {{"", "[", "", "", {}}, "invalid lark notify drop line pattern \"[\": missing ]: ["},
      {{"", "^(x)$", "line_group", "", {}}, "lark notify line group filter \"^(x)$\" requires at least one capture group"},
      {{"", "^(x)$", "line_group", "", {1, 2}},
       "lark notify line group filter \"^(x)$\" references missing capture group 2"},
  };
  for (const Case& c : cases) {
    // good[0] is valid and comes first, so a list stored rule by rule would leave one rule in
    // force where the two of good are expected.
    Error err = SetLarkNotifyDropLineRules({good[0], c.rule});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(CurrentCardTextSettings().DropLineRules, good);
  }
  // A rule with no pattern is not compiled, whatever its kind.
  EXPECT_TRUE(SetLarkNotifyDropLineRules({{"只有标题", "", "sideways", "", {}}}).ok());
}

TEST(CardTextSettingsTest, LineLimitsFallBackWhenNotPositive) {
  SetLarkNotifyMaxLines(0);
  SetLarkNotifyFallbackTailLines(-3);
  EXPECT_EQ(CurrentCardTextSettings().MaxLines, 300);
  EXPECT_EQ(CurrentCardTextSettings().FallbackTailLines, 100);
  // Both values are below the defaults 300 and 100 and are kept, so the defaults are no lower
  // bound.
  SetLarkNotifyMaxLines(12);
  SetLarkNotifyFallbackTailLines(7);
  EXPECT_EQ(CurrentCardTextSettings().MaxLines, 12);
  EXPECT_EQ(CurrentCardTextSettings().FallbackTailLines, 7);
}

}  // namespace
}  // namespace kivo::app
