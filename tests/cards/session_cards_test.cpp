// A session's card state on its own: frozen cards, the regression guard of
// the current card's text, an agent's start, and the running card of a round.

#include "cards/session_cards.h"

#include "cards/card_text.h"

#include <gtest/gtest.h>

#include "card_states.h"

namespace kivo::cards {
namespace {

using testing::CardState;
using testing::WriteCard;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SessionCards, AFrozenCardIsKnownByItsTrimmedIDAndReleasesItsAutoRefresh) {
  SessionCards c;
  ASSERT_TRUE(c.autoRefresh.Toggle(true, "om_1", "", nullptr).ok());
  c.Freeze("  om_1 ");
  EXPECT_TRUE(c.Frozen("om_1"));
  EXPECT_TRUE(c.Frozen(" om_1\t"));
  EXPECT_FALSE(c.Frozen("om_2"));
  EXPECT_EQ(c.autoRefresh.MessageID(), "") << "the refresh waits for the round's next card";
  EXPECT_TRUE(c.autoRefresh.Enabled());

  // A blank id freezes nothing and is never frozen; another card's refresh stays.
  c.autoRefresh.Bind("om_3");
  c.Freeze("   ");
  c.Freeze("om_2");
  EXPECT_FALSE(c.Frozen(""));
  EXPECT_FALSE(c.Frozen("  "));
  EXPECT_TRUE(c.Frozen("om_2"));
  EXPECT_EQ(c.autoRefresh.MessageID(), "om_3");
  EXPECT_EQ(c.frozen.Size(), 2u);
}

// Keeps the previous text whenever the candidate is a proper prefix of it.
class PrefixEngine final : public CardEngine {
 public:
  std::string PickNotifyContent(const RoundScreen&) override { return ""; }
  std::string PickRawNotifyContent(const RoundScreen&) override { return ""; }
  std::string PickHookAssistantContent(std::string_view) override { return ""; }
  std::string CleanNotifyContentForAgent(std::string_view text, SessionMode, std::string_view) override {
    return std::string(text);
  }
  bool NeedsConservativeDelay(const RoundScreen&) override { return false; }
  std::string SelectNotifyBody(const RoundScreen&) override { return ""; }
  bool ShouldPreservePrevious(std::string_view previous, std::string_view candidate) override {
    return candidate.size() < previous.size() && previous.substr(0, candidate.size()) == candidate;
  }
};

TEST(SessionCards, TheCurrentCardKeepsItsTextAgainstAShorterVersionOfIt) {
  PrefixEngine engine;
  struct Case {
    const char* name;
    std::string current;  // the current card's id
    std::string messageID;
    std::string candidate;
    CardEngine* engine;
    std::string want;
  };
  const Case cases[] = {
      {"a shorter version of the current card's text", "om_1", "om_1", " full ", &engine, "full reply"},
      {"the same, the card named by nothing", "om_1", "", "full", &engine, "full reply"},
      {"a longer text goes out", "om_1", "om_1", "full reply and more", &engine, "full reply and more"},
      {"another card's text is its own", "om_1", "om_2", "full", &engine, "full"},
      {"no current card", "", "om_1", "full", &engine, "full"},
      {"no engine", "om_1", "om_1", "full", nullptr, "full"},
      {"a blank candidate stays blank", "om_1", "om_1", "  ", &engine, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCards cards;
    WriteCard(cards, {.id = c.current, .content = " full reply\n"});
    EXPECT_EQ(cards.StableContent("s1", c.messageID, c.candidate, c.engine), c.want);
  }
}

TEST(SessionCards, AnAgentStartFreezesTheEarlierCardsAndStartsItsOwnCardAfresh) {
  SessionCards c;
  WriteCard(c, {.id = "om_round", .content = "reply", .hash = "h", .running = true, .updateNo = 4});
  // An earlier start's card went out and was patched once; its start failed
  // before, and presets were typed after it.
  c.startup.StartIn(StartupCardPhase::kAgentStarting);
  ASSERT_EQ(c.startup.MayCreate(true, "ou_before").action, StartupCard::Create::kSend);
  c.startup.Created("om_start", "starting");
  c.startup.Completed("done", true, 2);
  c.startup.NoteFailure("failed before");
  c.startup.EndAgentStart();
  c.startup.BeginPresets();
  ASSERT_TRUE(c.startup.PresetsTyped());

  c.BeginAgentStart("  ou_user ");

  EXPECT_TRUE(c.Frozen("om_round"));
  EXPECT_TRUE(c.Frozen("om_start"));
  EXPECT_EQ(c.startup.Phase(), StartupCardPhase::kAgentStarting);
  EXPECT_EQ(c.current.MessageID(), "");
  EXPECT_EQ(c.current.Content(), "");
  EXPECT_EQ(c.current.RoundHash(), "");
  EXPECT_EQ(c.current.UpdateNo(), 0);
  EXPECT_FALSE(c.current.Running());
  EXPECT_EQ(c.startup.MessageID(), "");
  EXPECT_EQ(c.startup.Content(), "");
  EXPECT_EQ(c.startup.Hash(), "");
  EXPECT_EQ(c.startup.UpdateNo(), 0);
  EXPECT_FALSE(c.startup.Creating());
  EXPECT_EQ(c.startup.TakeFailure(), std::nullopt);
  EXPECT_EQ(c.startup.MentionOpenID(), "ou_user");
  EXPECT_FALSE(c.ActiveStartupCard("om_start"));
}

// A round opened from a chat freezes the current card and starts the next
// one afresh, for the message it answers.
TEST(SessionCards, ARoundOpenedFromAChatFreezesTheCurrentCardAndStartsAfresh) {
  SessionCards c;
  WriteCard(c, {.id = "om_old", .content = "reply", .hash = "h", .running = true, .updateNo = 3, .patchVersion = 7});
  ASSERT_TRUE(c.autoRefresh.Toggle(true, "", "om_old", nullptr).ok());

  c.BeginRoundCard(" ou_user ", "\tom_input ");

  EXPECT_TRUE(c.Frozen("om_old"));
  EXPECT_EQ(c.current.PatchVersion(), 8) << "a patch still out for the old card is stale";
  EXPECT_EQ(c.current.MessageID(), "");
  EXPECT_EQ(c.current.Content(), "");
  EXPECT_EQ(c.current.RoundHash(), "");
  EXPECT_EQ(c.current.UpdateNo(), 0);
  EXPECT_FALSE(c.current.Running());
  EXPECT_EQ(c.current.MentionOpenID(), "ou_user");
  EXPECT_EQ(c.current.InputMessageID(), "om_input");
  EXPECT_TRUE(c.autoRefresh.Enabled());
  EXPECT_EQ(c.autoRefresh.MessageID(), "") << "the refresh follows the round's next card";
}

// Whether a running round gets a new running card, and what its send's
// answer leaves behind.
TEST(SessionCards, ARunningCardIsCreatedOnlyWithoutACurrentCardAndItsAnswerCountsForItsOwnPatch) {
  struct Case {
    const char* name;
    std::string current;  // the current card before
    bool running = false;
    std::string anchor;
    std::string frozen;  // a card frozen before
    bool anchorFrozen, create, existingIdle;
    std::string currentAfter;
  } cases[] = {
      {"no card: a new one", "", false, "", "", false, true, false, ""},
      {"a current idle card is kept", "om_1", false, "", "", false, false, true, "om_1"},
      {"a current running card is kept quietly", "om_1", true, "", "", false, false, false, "om_1"},
      {"a button's card becomes the current one", "", false, "om_btn", "", false, false, true, "om_btn"},
      {"a frozen button's card is dropped", "", false, "om_btn", "om_btn", true, true, false, ""},
      {"a frozen current card is forgotten", "om_1", false, "", "om_1", false, true, false, ""},
  };
  for (const auto& c : cases) {
    SessionCards s;
    WriteCard(s, {.id = c.current, .running = c.running, .patchVersion = 5});
    if (!c.frozen.empty()) s.Freeze(c.frozen);
    const SessionCards::RunningStart got = s.BeginRunningCard(c.anchor);
    EXPECT_EQ(got.anchorFrozen, c.anchorFrozen) << c.name;
    EXPECT_EQ(got.create, c.create) << c.name;
    EXPECT_EQ(got.existingIdle, c.existingIdle) << c.name;
    EXPECT_EQ(s.current.MessageID(), c.currentAfter) << c.name;
    if (c.create) {
      EXPECT_EQ(got.patchVersion, 6) << c.name;
      EXPECT_EQ(s.current.PatchVersion(), 6) << c.name;
      EXPECT_TRUE(s.current.Running()) << c.name << ": running from the moment it is queued";
    } else {
      EXPECT_EQ(s.current.PatchVersion(), 5) << c.name;
    }
  }

  // The answer of the card's own patch binds it (and auto refresh to it).
  SessionCards s;
  ASSERT_TRUE(s.autoRefresh.Toggle(true, "om_prev", "", nullptr).ok());
  s.autoRefresh.Clear();
  const int64_t v = s.BeginRunningCard("").patchVersion;
  s.RunningCardSent(v, "om_new");
  EXPECT_EQ(s.current.MessageID(), "om_new");
  EXPECT_EQ(s.current.Content(), kCardRunningText);
  EXPECT_TRUE(s.current.Running());
  EXPECT_EQ(s.autoRefresh.MessageID(), "om_new");

  // An answer for an older patch changes nothing.
  s.BeginRoundCard("", "");
  s.RunningCardSent(v, "om_late");
  EXPECT_EQ(s.current.MessageID(), "");
  EXPECT_FALSE(s.current.Running());
  s.RunningCardFailed(v);
  EXPECT_FALSE(s.current.Running());

  // A failed send leaves the round without a running card, unless a card
  // of the round came meanwhile.
  const int64_t w = s.BeginRunningCard("").patchVersion;
  s.RunningCardFailed(w);
  EXPECT_FALSE(s.current.Running());
  EXPECT_EQ(s.current.Content(), "");
  const int64_t x = s.BeginRunningCard("").patchVersion;
  // A button was pressed on another card of the round meanwhile.
  ASSERT_FALSE(s.BeginRunningCard("om_waiting").create);
  s.RunningCardFailed(x);
  EXPECT_TRUE(s.current.Running());
  EXPECT_EQ(s.current.MessageID(), "om_waiting");
}

}  // namespace
}  // namespace kivo::cards
