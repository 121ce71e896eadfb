// The frozen cards of a session on their own: known by their trimmed ids,
// and only the latest kFrozenCardsKept of them, the earliest frozen going
// first whatever was frozen again meanwhile.

#include "cards/frozen_cards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::cards {
namespace {

std::string ID(size_t i) { return "om_" + std::to_string(i); }

TEST(FrozenCards, AFrozenCardIsKnownByItsTrimmedIDAndABlankOneIsNoCard) {
  FrozenCards frozen;
  frozen.Freeze(" om_1\t");
  frozen.Freeze("om_1");
  frozen.Freeze("");
  frozen.Freeze(" \n ");
  EXPECT_EQ(frozen.Size(), 1u) << "one card, frozen twice; blanks freeze nothing";
  struct Row {
    const char* asked;
    bool frozen;
  };
  const Row rows[] = {{"om_1", true}, {"  om_1 ", true}, {"om_2", false}, {"om_", false}, {"", false}, {"  ", false}};
  for (const Row& r : rows) EXPECT_EQ(frozen.Frozen(r.asked), r.frozen) << '"' << r.asked << '"';
}

TEST(FrozenCards, OnlyTheLatestAreKeptAndTheEarliestFrozenGoesFirst) {
  struct Case {
    const char* name;
    std::vector<size_t> refrozen;  // frozen again once all kFrozenCardsKept are in
    size_t more;                   // cards frozen after that
    std::vector<size_t> gone;
    std::vector<size_t> kept;
  };
  const size_t n = kFrozenCardsKept;
  const std::vector<Case> cases = {
      {"exactly as many as are kept", {}, 0, {}, {0, 1, n - 1}},
      {"one more: the first goes", {}, 1, {0}, {1, n - 1, n}},
      {"a card frozen again keeps its place in the order", {0}, 1, {0}, {1, n}},
      {"two more after the first was frozen again", {0, 1}, 2, {0, 1}, {2, n, n + 1}},
      {"a whole round of newer cards", {}, n, {0, n - 1}, {n, 2 * n - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrozenCards frozen;
    for (size_t i = 0; i < n; ++i) frozen.Freeze(ID(i));
    for (size_t i : c.refrozen) frozen.Freeze(ID(i));
    for (size_t i = n; i < n + c.more; ++i) frozen.Freeze(ID(i));
    EXPECT_EQ(frozen.Size(), n);
    for (size_t i : c.gone) EXPECT_FALSE(frozen.Frozen(ID(i))) << ID(i);
    for (size_t i : c.kept) EXPECT_TRUE(frozen.Frozen(ID(i))) << ID(i);
  }
}

}  // namespace
}  // namespace kivo::cards
