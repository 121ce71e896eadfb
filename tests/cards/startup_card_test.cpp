// The start-up card on its own: its phases and what moves between them, when
// the card may be sent, what its completion carries, the failure text that
// waits for the card, and the start's timer.

#include "cards/startup_card.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cards/card_text.h"
#include "cards/session_cards.h"

namespace kivo::cards {
namespace {

using namespace std::chrono_literals;
using Phase = StartupCardPhase;

// The order is part of the tables below: position i here is the starting phase for after[i] and
// answer[i] of an Event. A phase added or moved here needs the same change in both arrays of each
// row.
constexpr Phase kAllPhases[] = {Phase::kNone, Phase::kPresetsTyping, Phase::kPresetsSettling, Phase::kPresetsFinal,
                                Phase::kAgentStarting};

// A card in phase with a start-up card "om_start" sent in it.
StartupCard CardWithStartupSent(Phase phase) {
  // The start has to begin before MayCreate, which sends only while an agent is starting. StartIn
  // comes last because it changes the phase and leaves the card that was sent, giving states such
  // as kPresetsTyping with a card already out.
  StartupCard c;
  c.BeginAgentStart("ou_owner");
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(c.MayCreate(true, "").action, StartupCard::Create::kSend);
  c.Created("om_start", kCardStartingText);
  c.StartIn(phase);
  return c;
}

// Applies nine events to each of five phases, 45 moves in all. To read a row, take "the presets
// are typed": its second column starts in kPresetsTyping, moves to kPresetsSettling and answers
// true, while the other four columns keep their phase and answer false.
TEST(StartupCardState, EveryPhaseAnswersEachEventAsItsDiagramSays) {
  struct Event {
    const char* name;
    std::function<bool(StartupCard&)> apply;  // the event's answer, where it gives one
    // The phase after the event, from each of kAllPhases in turn.
    Phase after[5];
    // The answer, from each phase.
    bool answer[5] = {};
  };
  // SettleFired takes two flags: whether the session can still go on, and whether it is waiting.
  // From kPresetsSettling, (true, true) moves to kPresetsFinal and answers true; (true, false)
  // makes the same move but answers false; (false, true) stays in kPresetsSettling. From the other
  // phases it changes nothing. Rows without an answer list expect false, so lambdas around void
  // methods return false.
  const Event events[] = {
      {"an agent is launched",
       [](StartupCard& c) {
         c.BeginAgentStart("");
         return false;
       },
       {Phase::kAgentStarting, Phase::kAgentStarting, Phase::kAgentStarting, Phase::kAgentStarting,
        Phase::kAgentStarting}},
      {"the agent's start is over",
       [](StartupCard& c) {
         c.EndAgentStart();
         return false;
       },
       {Phase::kNone, Phase::kPresetsTyping, Phase::kPresetsSettling, Phase::kPresetsFinal, Phase::kNone}},
      {"a round is submitted",
       [](StartupCard& c) {
         // A submitted round clears the three preset phases but leaves kAgentStarting, which ends
         // through EndAgentStart or gives way to BeginPresets.
         c.RoundSubmitted();
         return false;
       },
       {Phase::kNone, Phase::kNone, Phase::kNone, Phase::kNone, Phase::kAgentStarting}},
      {"start presets begin",
       [](StartupCard& c) {
         c.BeginPresets();
         return false;
       },
       {Phase::kPresetsTyping, Phase::kPresetsTyping, Phase::kPresetsTyping, Phase::kPresetsTyping,
        Phase::kPresetsTyping}},
      {"the presets are typed", [](StartupCard& c) { return c.PresetsTyped(); },
       {Phase::kNone, Phase::kPresetsSettling, Phase::kPresetsSettling, Phase::kPresetsFinal, Phase::kAgentStarting},
       {false, true, false, false, false}},
      {"the settle pause ends, the session waiting",
       [](StartupCard& c) { return c.SettleFired(true, true); },
       {Phase::kNone, Phase::kPresetsTyping, Phase::kPresetsFinal, Phase::kPresetsFinal, Phase::kAgentStarting},
       {false, false, true, false, false}},
      {"the settle pause ends, the session running",
       [](StartupCard& c) { return c.SettleFired(true, false); },
       {Phase::kNone, Phase::kPresetsTyping, Phase::kPresetsFinal, Phase::kPresetsFinal, Phase::kAgentStarting}},
      {"the settle pause ends, the session closed or its shell ended",
       [](StartupCard& c) { return c.SettleFired(false, true); },
       {Phase::kNone, Phase::kPresetsTyping, Phase::kPresetsSettling, Phase::kPresetsFinal, Phase::kAgentStarting}},
      {"the final card goes out",
       [](StartupCard& c) {
         c.FinalCardGoesOut();
         return false;
       },
       {Phase::kNone, Phase::kPresetsTyping, Phase::kPresetsSettling, Phase::kNone, Phase::kAgentStarting}},
  };
  for (const Event& e : events) {
    for (size_t i = 0; i < std::size(kAllPhases); ++i) {
      SCOPED_TRACE(std::string(e.name) + " from phase " + std::to_string(static_cast<int>(kAllPhases[i])));
      // A fresh card for each pair keeps one event's timer, mention or phase from reaching the
      // next.
      StartupCard c;
      c.StartIn(kAllPhases[i]);
      EXPECT_EQ(e.apply(c), e.answer[i]);
      EXPECT_EQ(c.Phase(), e.after[i]);
      EXPECT_EQ(c.AgentStarting(), c.Phase() == Phase::kAgentStarting);
      // kPresetsFinal no longer counts as pending: the settle pause is over and only the final
      // card is left to go out.
      EXPECT_EQ(c.PresetsPending(), c.Phase() == Phase::kPresetsTyping || c.Phase() == Phase::kPresetsSettling);
      EXPECT_EQ(c.PresetsSettling(), c.Phase() == Phase::kPresetsSettling);
    }
  }
}

TEST(StartupCardState, OneCardIsSentPerStartAndOnlyWhileTheAgentStarts) {
  struct Row {
    const char* name;
    // Runs after BeginAgentStart(" ou_owner "), so an empty function leaves a card whose agent is
    // starting, with nothing sent and the trimmed owner to mention.
    std::function<void(StartupCard&)> given;
    bool canSend;
    std::string mention;
    StartupCard::Create want;
    std::string wantID = "";
    std::string wantMention = "";
  };
  const Row rows[] = {
      {"the session cannot send", [](StartupCard&) {}, false, "", StartupCard::Create::kNone},
      {"no agent is starting", [](StartupCard& c) { c.StartIn(Phase::kNone); }, true, "", StartupCard::Create::kNone},
      {"presets are typed", [](StartupCard& c) { c.BeginPresets(); }, true, "", StartupCard::Create::kNone},
      {"the first card mentions the user the start began with", [](StartupCard&) {}, true, "",
       StartupCard::Create::kSend, "", "ou_owner"},
      {"a mention given replaces it", [](StartupCard&) {}, true, "  ou_dev ", StartupCard::Create::kSend, "",
       "ou_dev"},
      {"a blank mention keeps it", [](StartupCard&) {}, true, " \t", StartupCard::Create::kSend, "", "ou_owner"},
      {"a card under way is not sent twice",
       [](StartupCard& c) { (void)c.MayCreate(true, ""); }, true, "ou_dev", StartupCard::Create::kExisting},
      {"the card that was sent is the answer",
       [](StartupCard& c) {
         (void)c.MayCreate(true, "");
         // An id from the send ends the "under way" state, and later calls get kExisting with that
         // id instead of another send.
         c.Created("om_start", kCardStartingText);
       },
       true, "", StartupCard::Create::kExisting, "om_start"},
      {"a failed send lets the next try send it",
       [](StartupCard& c) {
         (void)c.MayCreate(true, "ou_dev");
         // An empty id means the send failed. The card is free to be sent again, and the mention
         // given to the failed try is kept: the next call passes a blank one and still gets
         // "ou_dev".
         c.Created("", kCardStartingText);
       },
       true, "", StartupCard::Create::kSend, "", "ou_dev"},
      {"the session cannot send while the card exists",
       [](StartupCard& c) {
         (void)c.MayCreate(true, "");
         // The session's ability to send is decided first, so even a card that exists is answered
         // with kNone and no id.
         c.Created("om_start", kCardStartingText);
       },
       false, "", StartupCard::Create::kNone},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StartupCard c;
    c.BeginAgentStart(" ou_owner ");
    r.given(c);
    // Read before MayCreate, because a card already under way answers kExisting and must still be
    // creating afterwards.
    const bool wasCreating = c.Creating();
    const StartupCard::CreateDecision got = c.MayCreate(r.canSend, r.mention);
    EXPECT_EQ(got.action, r.want);
    EXPECT_EQ(got.messageID, r.wantID);
    EXPECT_EQ(got.mentionOpenID, r.wantMention);
    EXPECT_EQ(c.Creating(), r.want == StartupCard::Create::kSend || wasCreating);
    // Only a send is compared here. Other rows expect an empty mention in the decision, while the
    // card itself still holds the one it started with.
    if (r.want == StartupCard::Create::kSend) {
      EXPECT_EQ(c.MentionOpenID(), r.wantMention);
    }
  }
}

TEST(StartupCardState, TheCardCarriesItsContentHashAndUpdateNumberThroughItsPatches) {
  StartupCard c;
  c.BeginAgentStart("ou_owner");
  EXPECT_EQ(c.CompletionDue(), std::nullopt) << "no card was made";
  ASSERT_EQ(c.MayCreate(true, "").action, StartupCard::Create::kSend);
  c.Created("", kCardStartingText);
  EXPECT_FALSE(c.HasCard());
  EXPECT_EQ(c.Content(), "") << "a send that made no card records nothing";
  EXPECT_EQ(c.CompletionDue(), std::nullopt);

  ASSERT_EQ(c.MayCreate(true, "").action, StartupCard::Create::kSend);
  c.Created("om_start", kCardStartingText);
  EXPECT_FALSE(c.Creating());
  EXPECT_TRUE(c.HasCard());
  EXPECT_EQ(c.Content(), kCardStartingText);
  EXPECT_EQ(c.Hash(), NotifyContentHash(kCardStartingText));

  // The user that answers on the card is the one its later updates mention.
  c.MentionBy("  ");
  EXPECT_EQ(c.MentionOpenID(), "ou_owner");
  c.MentionBy(" ou_dev ");
  EXPECT_EQ(c.MentionOpenID(), "ou_dev");

  struct Patch {
    const char* name;
    bool updated;
    int64_t updateNo;
    int64_t wantUpdateNo;
  };
  // The number starts at 0. The first patch is offered 1 and takes it. The second is offered 2,
  // but with updated false the number stays 1, though its text and hash are recorded. The third is
  // again offered 2, yet the chat reports 5, so 5 is kept and the next is 6.
  const Patch patches[] = {
      {"the chat takes the first update", true, 1, 1},
      {"a patch the chat took as no update keeps the number", false, 2, 1},
      {"a refresh numbered by the chat moves it on", true, 5, 5},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.name);
    const std::optional<StartupCard::Completion> due = c.CompletionDue();
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(due->messageID, "om_start");
    EXPECT_EQ(due->mentionOpenID, "ou_dev");
    EXPECT_EQ(due->updateNo, c.UpdateNo() + 1);
    // The row's name makes each text different, so content or a hash left over from the patch
    // before would fail the checks.
    const std::string text = std::string(kCardStartupDoneText) + p.name;
    c.Completed(text, p.updated, p.updateNo);
    EXPECT_EQ(c.Content(), text);
    EXPECT_EQ(c.Hash(), NotifyContentHash(text));
    EXPECT_EQ(c.UpdateNo(), p.wantUpdateNo);
    EXPECT_EQ(c.NextUpdateNo(), p.wantUpdateNo + 1);
  }

  // A waiting card sent in the card's place keeps the hash it was picked by;
  // one that made no new card leaves the card it patched.
  c.FallbackSent("", "screen", "h_screen", false, 9);
  // With no new id and updated false, the message id and the number 5 stay and the 9 passed in is
  // ignored; the content and the given hash are replaced all the same.
  EXPECT_EQ(c.MessageID(), "om_start");
  EXPECT_EQ(c.Content(), "screen");
  EXPECT_EQ(c.Hash(), "h_screen");
  EXPECT_EQ(c.UpdateNo(), 5);
  c.FallbackSent("om_new", "menu", "h_menu", true, 6);
  EXPECT_EQ(c.MessageID(), "om_new");
  EXPECT_EQ(c.UpdateNo(), 6);
}

TEST(StartupCardState, AFailureBeforeTheCardWaitsUntilTheCardIsSent) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"the start's own text, trimmed", "  no such agent\n", "no such agent"},
      {"no text: the generic failure", " \t", kCardStartupFailedText},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StartupCard c;
    c.BeginAgentStart("");
    EXPECT_EQ(c.TakeFailure(), std::nullopt) << "nothing noted";
    // The order is the point: the failure is noted while the send is under way, held back by
    // TakeFailure until Created brings an id, and then handed out once.
    ASSERT_EQ(c.MayCreate(true, "").action, StartupCard::Create::kSend);
    c.NoteFailure(r.text);
    EXPECT_EQ(c.TakeFailure(), std::nullopt) << "the card is still being sent";
    c.Created("om_start", kCardStartingText);
    EXPECT_EQ(c.TakeFailure(), r.want);
    EXPECT_EQ(c.TakeFailure(), std::nullopt) << "the text is taken once";
  }
  // A later start forgets the earlier start's failure.
  StartupCard c;
  c.BeginAgentStart("");
  c.NoteFailure("old failure");
  c.BeginAgentStart("");
  EXPECT_EQ(c.TakeFailure(), std::nullopt);
}

TEST(StartupCardState, OnlyTheCardOfTheAgentStartingNowIsActive) {
  struct Row {
    const char* name;
    Phase phase;
    std::string id;
    bool frozen;
    bool want;
  };
  const Row rows[] = {
      {"the card while its agent starts", Phase::kAgentStarting, "om_start", false, true},
      {"no id", Phase::kAgentStarting, "", false, false},
      {"another card", Phase::kAgentStarting, "om_round", false, false},
      {"the start is over", Phase::kNone, "om_start", false, false},
      {"presets follow the start", Phase::kPresetsTyping, "om_start", false, false},
      {"a newer card froze it", Phase::kAgentStarting, "om_start", true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SessionCards cards;
    cards.startup = CardWithStartupSent(r.phase);
    if (r.frozen) cards.Freeze("om_start");
    EXPECT_EQ(cards.ActiveStartupCard(r.id), r.want);
    // The card's own Active looks at phase and id and knows nothing of freezing; SessionCards adds
    // that check. So the frozen row is active here and inactive above. The formula fits because
    // that row has the right phase and id; a frozen row with another phase would need its own
    // expected value.
    EXPECT_EQ(cards.startup.Active(r.id), r.want || r.frozen);
  }
  // A start afresh: the earlier card is frozen and no longer active.
  SessionCards cards;
  cards.startup = CardWithStartupSent(Phase::kAgentStarting);
  // The new start is in kAgentStarting again, so the phase alone would not rule out the old card;
  // its id is no longer the card's, and it is frozen as well.
  cards.BeginAgentStart("");
  EXPECT_FALSE(cards.ActiveStartupCard("om_start"));
  EXPECT_TRUE(cards.Frozen("om_start"));
}

TEST(StartupCardState, TheStartsTimerIsDroppedWhereTheNextStepTakesIt) {
  TimerService timers;
  // An hour is far longer than the test, so the callbacks do not run and each change seen below
  // comes from the event called by hand.
  auto arm = [&timers] { return timers.After(1h, [] {}); };
  struct Row {
    const char* name;
    Phase phase;
    std::function<void(StartupCard&)> event;
    bool wantArmed;    // the card still holds a handle
    bool wantPending;  // the run is still due (a handle dropped after its run is not stopped)
  };
  // Two ways of letting go are told apart. BeginAgentStart from kPresetsSettling and StopTimer
  // cancel the run, so it is no longer pending. SettleFired and TimerRan are called from the run
  // itself, so they only drop the handle; here the run has not really happened and still shows as
  // pending.
  const Row rows[] = {
      {"a new start drops a settle pause of presets", Phase::kPresetsSettling,
       [](StartupCard& c) { c.BeginAgentStart(""); }, false, false},
      {"a start again keeps the probe of the start under way", Phase::kAgentStarting,
       [](StartupCard& c) { c.BeginAgentStart(""); }, true, true},
      {"the settle pause ran", Phase::kPresetsSettling, [](StartupCard& c) { (void)c.SettleFired(true, true); },
       false, true},
      {"a run on a closed session drops it too", Phase::kPresetsSettling,
       [](StartupCard& c) { (void)c.SettleFired(false, true); }, false, true},
      {"the probe ran", Phase::kAgentStarting, [](StartupCard& c) { c.TimerRan(); }, false, true},
      {"a round's timers are stopped", Phase::kAgentStarting, [](StartupCard& c) { c.StopTimer(); }, false, false},
      {"the start ends without touching it", Phase::kAgentStarting, [](StartupCard& c) { c.EndAgentStart(); }, true,
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StartupCard c;
    c.StartIn(r.phase);
    // This copy refers to the same run as the card's handle, so it can tell whether the run is
    // still due after the card has dropped its own.
    Timer handle = arm();
    c.ArmTimer(handle);
    ASSERT_TRUE(c.TimerArmed());
    r.event(c);
    EXPECT_EQ(c.TimerArmed(), r.wantArmed);
    EXPECT_EQ(handle.Active(), r.wantPending);
    // Ends the runs that the card dropped or kept without stopping, so none stays pending into the
    // next row.
    handle.Stop();
  }
  // Arming anew stops the one still pending.
  StartupCard c;
  Timer first = arm();
  c.ArmTimer(first);
  // The card holds one timer at a time: arming the second cancels the first run, which the copy in
  // first shows, and the card stays armed with the new one.
  c.ArmTimer(arm());
  EXPECT_FALSE(first.Active());
  EXPECT_TRUE(c.TimerArmed());
  c.StopTimer();
}

}  // namespace
}  // namespace kivo::cards
