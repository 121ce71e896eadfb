/*
 * Checks how message ids and chats are tied to sessions and when those ties are dropped, mostly on
 * a registry by itself and at the end through the session manager. An id written with a session
 * stays until newer ids of that session push it out, another session takes it over, or the session
 * is forgotten. An id written without one waits as unowned until a session claims it or it ages
 * out. Writes that name a session also move the single "latest notified" slot. The count accessors
 * let the tests see leftovers that lookups would hide.
 */
#include "lark/message_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kivo::lark {
namespace {

TEST(LarkMessageRegistry, EmptyRegistryFindsNothing) {
  LarkMessageRegistry r;
  EXPECT_FALSE(r.Lookup({"om_1", ""}).second);
  EXPECT_FALSE(r.LookupChat("oc_1").second);
  EXPECT_FALSE(r.IsBotInput("om_1"));
  EXPECT_EQ(r.LatestNotifiedSessionID(), "");
}

TEST(LarkMessageRegistry, RememberAndLookup) {
  LarkMessageRegistry r;
  // The empty id in the list is skipped: the lookup of empty ids below finds nothing.
  r.Remember("sess-1", {"om_card", "", "om_input"});
  EXPECT_EQ(r.LatestNotifiedSessionID(), "sess-1");
  // Ids are tried until one is known, so a message can be traced by its parent or root when its
  // own id is new.
  EXPECT_EQ(r.Lookup({"om_none", "om_input"}), std::make_pair(std::string("sess-1"), true));
  EXPECT_FALSE(r.Lookup({"", ""}).second);
  // An empty session maps ids to nothing useful and leaves the latest alone.
  r.Remember("", {"om_orphan"});
  EXPECT_EQ(r.LatestNotifiedSessionID(), "sess-1");
  EXPECT_EQ(r.Lookup({"om_orphan"}), std::make_pair(std::string(""), true));
  // With no ids to store, the call still moves the latest session.
  r.Remember("sess-2");
  EXPECT_EQ(r.LatestNotifiedSessionID(), "sess-2");
  r.Remember("sess-2", {"om_card"});  // replaces the earlier mapping
  EXPECT_EQ(r.Lookup({"om_card"}).first, "sess-2");
  // An empty session clears the slot here, whereas Remember with an empty session left it alone.
  r.RememberLatest("");
  EXPECT_EQ(r.LatestNotifiedSessionID(), "");
}

TEST(LarkMessageRegistry, BotInputs) {
  // A sender counts as a bot when its type is neither empty nor exactly "user". The comparison
  // minds case, so "USER" is a bot, and an empty message id is not stored at all.
  struct Case {
    std::string id, sender;
    bool bot;
  } cases[] = {{"m1", "user", false}, {"m2", "app", true}, {"m3", "USER", true}, {"m4", "", false}, {"", "app", false}};
  LarkMessageRegistry r;
  for (const auto& c : cases) r.RememberInput(c.id, c.sender);
  for (const auto& c : cases) EXPECT_EQ(r.IsBotInput(c.id), c.bot) << c.id << "/" << c.sender;
}

TEST(LarkMessageRegistry, Chats) {
  LarkMessageRegistry r;
  // A binding with either half empty is ignored, and it does not touch the latest session either.
  r.RememberChat("", "sess-1");
  r.RememberChat("oc_1", "");
  EXPECT_FALSE(r.LookupChat("oc_1").second);
  EXPECT_EQ(r.LatestNotifiedSessionID(), "");
  r.RememberChat("oc_1", "sess-1");
  EXPECT_EQ(r.LookupChat("oc_1").first, "sess-1");
  EXPECT_EQ(r.LatestNotifiedSessionID(), "sess-1");
  // The binding goes only if it still belongs to the session named, so a session unbound late
  // cannot take away a chat that has moved to another.
  r.ForgetChat("oc_1", "sess-other");
  EXPECT_TRUE(r.LookupChat("oc_1").second);
  r.ForgetChat("oc_1", "sess-1");
  EXPECT_FALSE(r.LookupChat("oc_1").second);
  r.RememberChat("oc_2", "sess-2");
  // An empty session means the chat is forgotten whoever holds it.
  r.ForgetChat("oc_2", "");
  EXPECT_FALSE(r.LookupChat("oc_2").second);
}

TEST(LarkMessageRegistry, ADeletedSessionLeavesNothingBehind) {
  LarkMessageRegistry r;
  for (int i = 0; i < 100; ++i) {
    std::string id = "om_" + std::to_string(i);
    // Marks each id as a bot's before the session claims it, so the flags must be cleaned up along
    // with the ids.
    r.RememberInput(id, "app");
    r.Remember("sess-gone", {id});
  }
  r.Remember("sess-kept", {"om_keep"});
  r.Remember("sess-gone", {"om_last"});
  r.RememberChat("oc_gone", "sess-gone");
  r.RememberChat("oc_keep", "sess-kept");
  // This write makes sess-gone the latest again after sess-kept, so forgetting it has to clear the
  // slot.
  r.RememberChat("oc_gone2", "sess-gone");
  r.ForgetSession("sess-gone");
  // Of 102 ids only om_keep is left.
  EXPECT_EQ(r.MessageCountForTesting(), 1u);
  EXPECT_FALSE(r.Lookup({"om_5", "om_last"}).second);
  EXPECT_FALSE(r.IsBotInput("om_5"));
  EXPECT_FALSE(r.LookupChat("oc_gone").second);
  EXPECT_EQ(r.LookupChat("oc_keep").first, "sess-kept");
  EXPECT_EQ(r.LatestNotifiedSessionID(), "");
  EXPECT_EQ(r.Lookup({"om_keep"}).first, "sess-kept");
}

TEST(LarkMessageRegistry, ACardPatchedAgainAndAgainIsKeptOnce) {
  LarkMessageRegistry r;
  r.Remember("sess-1", {"om_card", "om_input"});
  // The size with two ids stored is the yardstick: patching the same card again must not add even
  // an entry in the order of ids.
  const size_t once = r.EntryCountForTesting();
  // An auto-refreshed card is patched every few seconds for as long as the session runs.
  for (int i = 0; i < 100000; ++i) r.Remember("sess-1", {"om_card"});
  EXPECT_EQ(r.EntryCountForTesting(), once);
  // An id that moves to another session leaves nothing with the first.
  r.Remember("sess-2", {"om_card"});
  // The first session must no longer list the card, or forgetting it would delete a mapping that
  // sess-2 now owns.
  r.ForgetSession("sess-1");
  EXPECT_EQ(r.Lookup({"om_card"}).first, "sess-2");
  r.ForgetSession("sess-2");
  EXPECT_EQ(r.EntryCountForTesting(), 0u);
}

// A long-lived chat session: every message brings its input id (written
// unowned first, then claimed, as the router does) and a reply card, while
// one card is patched all along.
TEST(LarkMessageRegistry, ABusySessionKeepsOnlyItsLatestIds) {
  LarkMessageRegistry r;
  constexpr size_t kKept = LarkMessageRegistry::kIdsPerSession;
  r.Remember("sess-quiet", {"om_quiet_card"});
  r.RememberChat("oc_busy", "sess-busy");
  // Each round brings two new ids, so ten times as many are written as one session may keep.
  const int messages = static_cast<int>(5 * kKept);
  size_t most = 0;
  for (int i = 0; i < messages; ++i) {
    const std::string input = "om_input_" + std::to_string(i);
    r.RememberInput(input, i % 2 == 0 ? "user" : "app");
    r.Remember("sess-busy", {input});
    r.Remember("sess-busy", {"om_reply_" + std::to_string(i), "om_live_card"});
    // The peak is recorded in each round, so growth that is cleaned up only later would still
    // show.
    most = std::max(most, r.EntryCountForTesting());
  }
  // Each kept id is held in at most four places (its session, its order, the
  // id index and the bot-input flags), plus the short list of unowned writes.
  EXPECT_LE(most, 4 * kKept + 70);
  // The one extra id is the card of the quiet session.
  EXPECT_LE(r.MessageCountForTesting(), kKept + 1);
  const std::string last = std::to_string(messages - 1);
  EXPECT_EQ(r.Lookup({"om_input_" + last}).first, "sess-busy");
  EXPECT_EQ(r.Lookup({"om_reply_" + last}).first, "sess-busy");
  // Odd rounds are sent by an app. The last index, 5 * kKept - 1, is odd as long as kKept is even.
  EXPECT_TRUE(r.IsBotInput("om_input_" + last));
  EXPECT_EQ(r.Lookup({"om_live_card"}).first, "sess-busy") << "written every round, never the oldest";
  EXPECT_FALSE(r.Lookup({"om_input_0"}).second) << "the oldest ids are dropped";
  EXPECT_FALSE(r.Lookup({"om_reply_0"}).second);
  EXPECT_FALSE(r.IsBotInput("om_input_1"));
  EXPECT_EQ(r.Lookup({"om_quiet_card"}).first, "sess-quiet") << "another session keeps its own";
  EXPECT_EQ(r.LookupChat("oc_busy").first, "sess-busy");
  r.ForgetSession("sess-busy");
  r.ForgetSession("sess-quiet");
  EXPECT_LE(r.EntryCountForTesting(), 70u) << "only stale unowned writes may wait for their purge";
}

TEST(LarkMessageRegistry, MessagesThatReachedNoSessionAgeOut) {
  // The registry reads this variable through the captured reference, so the test moves time by
  // changing it.
  LarkMessageRegistry::Clock::time_point now{};
  LarkMessageRegistry r([&] { return now; });
  r.RememberInput("om_nowhere", "app");
  r.Remember("", {"om_orphan"});
  r.RememberInput("om_claimed", "app");
  // Claiming om_claimed takes it off the unowned list, so its age no longer matters.
  r.Remember("sess-1", {"om_claimed", "om_card"});
  r.Remember("", {"om_late"});
  now += LarkMessageRegistry::kUnownedKeep / 2;
  r.Remember("", {"om_late"});  // written again: it ages from here
  ASSERT_TRUE(r.IsBotInput("om_nowhere"));
  ASSERT_TRUE(r.Lookup({"om_orphan"}).second);

  // The unowned ids are now exactly one keep time old, which is enough to be dropped, while
  // om_late is only half as old.
  now += LarkMessageRegistry::kUnownedKeep / 2;
  r.RememberInput("om_next", "user");  // any write drops what aged
  EXPECT_FALSE(r.IsBotInput("om_nowhere"));
  EXPECT_FALSE(r.Lookup({"om_orphan"}).second);
  EXPECT_TRUE(r.Lookup({"om_late"}).second);
  // What reached a session stays with it.
  EXPECT_TRUE(r.IsBotInput("om_claimed"));
  EXPECT_EQ(r.Lookup({"om_claimed", "om_card"}).first, "sess-1");

  // A steady stream of such messages keeps the registry at one window's worth.
  size_t most = 0;
  // The clock moves on by 20 keep times in all, and one keep time covers about 100 ids. A limit of
  // 400 leaves room for several entries per id but not for all 2000.
  for (int i = 0; i < 2000; ++i) {
    now += LarkMessageRegistry::kUnownedKeep / 100;
    r.RememberInput("om_stream_" + std::to_string(i), "user");
    most = std::max(most, r.EntryCountForTesting());
  }
  EXPECT_LT(most, 400u);
}

TEST(LarkMessageRegistry, IsolatedRegistriesDoNotShare) {
  LarkMessageRegistry a, b;
  a.Remember("sess-a", {"om_1"});
  a.RememberChat("oc_1", "sess-a");
  EXPECT_FALSE(b.Lookup({"om_1"}).second);
  EXPECT_FALSE(b.LookupChat("oc_1").second);
}

}  // namespace
}  // namespace kivo::lark

#include "session/manager.h"

namespace kivo::lark {
namespace {

TEST(LarkMessageRegistry, DeletingASessionDropsItsIds) {
  auto registry = std::make_shared<LarkMessageRegistry>();
  session::ManagerOptions o;
  // The manager is given the same registry the test holds, so what it removes can be seen from
  // here.
  o.IsolatedMessageRegistry = registry;
  auto manager = session::NewManager(nullptr, nullptr, std::move(o));
  registry->Remember("sess-9", {"om_card", "om_input"});
  registry->RememberChat("oc_9", "sess-9");
  registry->Remember("sess-10", {"om_other"});
  // The manager was never told of sess-9 and has no launcher or store, yet the deletion succeeds
  // and clears the registry.
  ASSERT_FALSE(manager->DeleteSession(Context::Background(), "sess-9"));
  EXPECT_FALSE(registry->Lookup({"om_card", "om_input"}).second);
  EXPECT_FALSE(registry->LookupChat("oc_9").second);
  EXPECT_EQ(registry->Lookup({"om_other"}).first, "sess-10");
}

}  // namespace
}  // namespace kivo::lark
