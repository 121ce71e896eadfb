// The round's current card on its own: what each transition changes and
// what it leaves alone, from several states a session gets into; which
// answers of the card's writes are taken (only the latest write's, or a
// waiting card that made the round's only card); and the running card of a
// round.

#include "cards/current_card.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cards/card_text.h"

namespace kivo::cards {
namespace {

// Everything a current card shows to its readers.
struct Seen {
  // SeenOf fills these fields by position, so their order must follow the order of the accessors
  // there. Many neighbours are plain strings, and a swapped pair would still compile and compare
  // the wrong things.
  std::string id, content, hash, screen;
  bool running = false;
  bool suppressRunningMarker = false;
  std::string input, mention, window;
  // The number of the last update the chat took; NextUpdateNo is checked below as one more than
  // this. Dropping the card sets it back to 0.
  int64_t updateNo = 0;
  // Counts the writes and round changes that overtake earlier answers. Unlike updateNo it does not
  // go back when the card is dropped, so an answer from an earlier round cannot match a later
  // version.
  int64_t patchVersion = 0;
};

// Returns copies, so a test can take the state before a transition, edit it into the expected one
// and compare it after the card itself has moved on.
Seen SeenOf(const CurrentCard& c) {
  return {c.MessageID(),      c.Content(),       c.RoundHash(),
          c.Screen().text,    c.Running(),       c.SuppressRunningMarker(),
          c.InputMessageID(), c.MentionOpenID(), c.WindowInput(),
          c.UpdateNo(),       c.PatchVersion()};
}

// Uses EXPECT rather than ASSERT, so one run reports every field that differs and not just the
// first. A field added to Seen needs a line here, or its changes go unnoticed.
void ExpectSeen(const CurrentCard& c, const Seen& want) {
  const Seen got = SeenOf(c);
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.content, want.content);
  EXPECT_EQ(got.hash, want.hash);
  EXPECT_EQ(got.screen, want.screen);
  EXPECT_EQ(got.running, want.running);
  EXPECT_EQ(got.suppressRunningMarker, want.suppressRunningMarker);
  EXPECT_EQ(got.input, want.input);
  EXPECT_EQ(got.mention, want.mention);
  EXPECT_EQ(got.window, want.window);
  EXPECT_EQ(got.updateNo, want.updateNo);
  EXPECT_EQ(got.patchVersion, want.patchVersion);
  // The derived queries agree with what they derive from.
  EXPECT_EQ(c.HasCard(), !got.id.empty());
  // Running alone is not enough: a running card that is queued but not answered has running set
  // and no id, so nothing is shown yet.
  EXPECT_EQ(c.RunningCardShown(), got.running && !got.id.empty());
  EXPECT_EQ(c.NextUpdateNo(), got.updateNo + 1);
}

// SeenOf reads back the text alone, so the other values are fixed and no test here depends on
// them.
CardScreen ScreenOf(const std::string& text) { return {text, "headless:buffer", nullptr, 120}; }

// A round from a chat whose first waiting card went out without the chat
// naming a card: no card is current, but the text and hash are that card's.
void RoundWithoutCard(CurrentCard& c) {
  // Starting the round takes version 1 and the write takes version 2, so the next BeginRunning on
  // this card hands out version 3. Tests below rely on that number.
  c.BeginRound("ou_asker", "om_in");
  const int64_t v = c.TakePatchVersion();
  ASSERT_TRUE(c.Patched({.patchVersion = v, .content = "earlier text", .hash = "h_earlier"}));
  ASSERT_FALSE(c.HasCard());
}

// The states a session's current card is found in.
struct Start {
  // Names the state in the failure trace, next to the transition tried from it.
  const char* name;
  // Expects a card nothing has happened to yet; the version numbers the tests count on hold only
  // from there.
  std::function<void(CurrentCard&)> reach;
};

// Tests pick entries by position, such as Starts()[1], so new states belong at the end. Inserting
// one earlier would silently move those tests to another state.
const std::vector<Start>& Starts() {
  static const std::vector<Start> starts = {
      {"a new session", [](CurrentCard&) {}},
      {"a waiting card the chat took as its third update",
       [](CurrentCard& c) {
         // Version 1 goes to the round and version 2 to the write below, which is the version the
         // answer tests start from.
         c.BeginRound("ou_asker", "om_in");
         const int64_t v = c.TakePatchVersion();
         // The content keeps its outer blanks on purpose of the append case: AppendText has
         // something to trim here, while the other transitions must hand the blanks back
         // untouched.
         ASSERT_TRUE(c.Patched({.patchVersion = v,
                                .messageID = "om_1",
                                .content = "  the reply\n",
                                .hash = "h_reply",
                                .screen = ScreenOf("$ make\nok"),
                                .updated = true,
                                .updateNo = 3}));
       }},
      {"a running card of a round that keeps its window open",
       [](CurrentCard& c) {
         // Mention takes no version, so without a BeginRound the patch below goes out at version
         // 1.
         c.Mention("ou_asker");
         ASSERT_TRUE(c.Patched({.patchVersion = c.TakePatchVersion(),
                                .messageID = "om_2",
                                .content = "first reply",
                                .hash = "h_first",
                                .screen = ScreenOf("$ first"),
                                .updated = true,
                                .updateNo = 1}));
         // Keeps om_2 as the card, clears its hash and, the window being empty until now, opens it
         // with "first input". No version is taken.
         c.RoundSubmitted(true, "first input", true);
         // With a card present nothing new is queued and no version is used up, so the running
         // marker that follows takes version 2.
         const RunningStart start = c.BeginRunning("", false, false);
         ASSERT_FALSE(start.create) << "the card of the round stays";
         (void)c.TakeRunningMarkerVersion("first reply");
       }},
      {"a running card queued, not answered yet",
       [](CurrentCard& c) {
         // Leaves text and hash but no id, so BeginRunning has no card to keep and must queue one
         // at version 3. The card then runs without an id, still showing "earlier text".
         RoundWithoutCard(c);
         ASSERT_TRUE(c.BeginRunning("", false, false).create);
       }},
  };
  return starts;
}

// Tries each transition from each start. The expected state is the one before with only the named
// changes applied, so a field that moves without being listed fails too.
TEST(CurrentCard, EachTransitionChangesWhatItSaysAndLeavesTheRest) {
  struct Transition {
    const char* name;
    std::function<void(CurrentCard&)> apply;
    // The card after it, from the card before.
    std::function<void(Seen&)> change;
  };
  // What losing the card clears. Screen, window, input, mention and version stay, so a transition
  // that also touches those says so itself. From the waiting start the update number goes from 3
  // to 0, and the next update is 1 again.
  auto dropped = [](Seen& s) {
    s.id.clear();
    s.content.clear();
    s.hash.clear();
    s.updateNo = 0;
    s.running = false;
  };
  const std::vector<Transition> transitions = {
      {"an agent is being started", [](CurrentCard& c) { c.BeginAgentStart(); }, dropped},
      {"a round from a chat",
       [](CurrentCard& c) { c.BeginRound(" ou_next ", "\tom_next "); },
       [&](Seen& s) {
         dropped(s);
         // A new round takes a version even though nothing is written, which turns answers still
         // under way for the old round into stale ones.
         ++s.patchVersion;
         // Both ids are passed with blanks around them and stored trimmed.
         s.mention = "ou_next";
         s.input = "om_next";
       }},
      {"a round from a button, with no one to mention",
       [](CurrentCard& c) { c.BeginRound("", ""); },
       [&](Seen& s) {
         // Empty arguments replace the old mention and input rather than keep them, so a button's
         // round does not inherit the person or message of the round before.
         dropped(s);
         ++s.patchVersion;
         s.mention.clear();
         s.input.clear();
       }},
      {"a submitted round closes the window and drops the card",
       [](CurrentCard& c) { c.RoundSubmitted(false, "typed", false); },
       [&](Seen& s) {
         // With false as first argument the window ends up empty: the text "typed" is not stored.
         dropped(s);
         ++s.patchVersion;
         s.window.clear();
       }},
      {"a submitted round while the one before is answered keeps the card",
       [](CurrentCard& c) { c.RoundSubmitted(true, " typed before ", true); },
       [](Seen& s) {
         // Only the hash goes; id, content, running state and version stay. As no version is
         // taken, a write already under way for this card can still be answered.
         s.hash.clear();
         // An open window keeps its first input. From the start whose window holds "first input"
         // nothing changes; from the others it becomes "typed before", trimmed.
         if (s.window.empty()) s.window = "typed before";
       }},
      {"a typed round replies to no chat message", [](CurrentCard& c) { c.ReplyTo(""); },
       [](Seen& s) { s.input.clear(); }},
      {"a structured round replies to its message", [](CurrentCard& c) { c.ReplyTo(" om_chat\n"); },
       [](Seen& s) { s.input = "om_chat"; }},
      {"the user to mention", [](CurrentCard& c) { c.Mention(" ou_other "); }, [](Seen& s) { s.mention = "ou_other"; }},
      {"a write takes a version",
       [](CurrentCard& c) {
         // The returned version must be the card's latest at that moment, since callers send it
         // along and the answer is matched against it.
         const int64_t v = c.TakePatchVersion();
         EXPECT_EQ(v, c.PatchVersion());
       },
       [](Seen& s) { ++s.patchVersion; }},
      {"a write that shows the card waiting",
       [](CurrentCard& c) {
         const int64_t v = c.TakePatchVersionShowing(false);
         EXPECT_EQ(v, c.PatchVersion());
       },
       [](Seen& s) {
         // Sets the running state at the time the version is taken, not when the chat answers.
         // Content and hash stay as they were.
         ++s.patchVersion;
         s.running = false;
       }},
      {"a write that shows the card running",
       [](CurrentCard& c) {
         const int64_t v = c.TakePatchVersionShowing(true);
         EXPECT_EQ(v, c.PatchVersion());
       },
       [](Seen& s) {
         ++s.patchVersion;
         s.running = true;
       }},
      {"a running marker with its text",
       [](CurrentCard& c) {
         const int64_t v = c.TakeRunningMarkerVersion("still working");
         EXPECT_EQ(v, c.PatchVersion());
       },
       [](Seen& s) {
         // Unlike TakePatchVersionShowing(true), the marker also replaces the content at once,
         // before its write is answered.
         ++s.patchVersion;
         s.running = true;
         s.content = "still working";
       }},
      {"a failure text below what the card shows, trimmed",
       [](CurrentCard& c) { c.AppendText("restart failed"); },
       [](Seen& s) {
         // Rebuilds the trimmed text by hand. "  the reply\n" becomes "the reply", a blank line
         // and "restart failed"; a new session has no text, so the failure stands alone without
         // leading empty rows. Hash and version do not move.
         const size_t from = s.content.find_first_not_of(" \n");
         s.content = from == std::string::npos
                         ? "restart failed"
                         : s.content.substr(from, s.content.find_last_not_of(" \n") - from + 1) + "\n\nrestart failed";
       }},
  };
  for (const Start& start : Starts()) {
    for (const Transition& t : transitions) {
      SCOPED_TRACE(std::string(start.name) + " / " + t.name);
      CurrentCard card;
      start.reach(card);
      // Has to be read before the transition is applied, because the change below is written as a
      // difference from this state.
      Seen want = SeenOf(card);
      t.apply(card);
      t.change(want);
      ExpectSeen(card, want);
    }
  }
}

TEST(CurrentCard, OnlyTheLatestWritesAnswerIsTaken) {
  // From "a waiting card the chat took as its third update", at version 2.
  struct Case {
    const char* name;
    std::function<bool(CurrentCard&)> answer;  // whether it was taken
    bool taken;
    std::function<void(Seen&)> change;
  };
  // The fields a taken answer brings in every case that names a card and a screen. Version, update
  // number and running state differ by case and are set there.
  auto wrote = [](Seen& s) {
    s.id = "om_new";
    s.content = "newer reply";
    s.hash = "h_new";
    s.screen = "$ make\nok\nmore";
  };
  const std::vector<Case> cases = {
      {"a patch at the latest version, taken as an update",
       [](CurrentCard& c) {
         // Taken in its own statement, so the answer is at version 3, the latest. The start was at
         // 2.
         const int64_t v = c.TakePatchVersion();
         return c.Patched({v, "om_new", "newer reply", "h_new", ScreenOf("$ make\nok\nmore"), true, true, 4});
       },
       true,
       [&](Seen& s) {
         wrote(s);
         s.running = true;
         s.updateNo = 4;
         s.patchVersion = 3;
       }},
      {"a patch the chat did not take as an update keeps the update number",
       [](CurrentCard& c) {
         const int64_t v = c.TakePatchVersion();
         // The write carries update number 4 but is not marked as updated, so the card stays at 3
         // while text, hash and screen are still taken.
         return c.Patched({v, "om_new", "newer reply", "h_new", ScreenOf("$ make\nok\nmore"), false, false, 4});
       },
       true,
       [&](Seen& s) {
         wrote(s);
         s.patchVersion = 3;
       }},
      {"a patch not read off the screen keeps the card's screen, a blank id its card",
       [](CurrentCard& c) {
         const int64_t v = c.TakePatchVersion();
         // Fields left out mean "keep": no screen leaves the old one, and no id leaves om_1 as the
         // card. Content and hash are replaced all the same.
         return c.Patched({.patchVersion = v, .content = "controls", .hash = "h_controls"});
       },
       true,
       [](Seen& s) {
         s.content = "controls";
         s.hash = "h_controls";
         s.patchVersion = 3;
       }},
      {"a patch a newer write overtook",
       [](CurrentCard& c) {
         // This write gets version 3 and the next one 4, so the answer at 3 is refused. What
         // remains is the second write's effect: version 4 and running.
         const int64_t v = c.TakePatchVersion();
         (void)c.TakePatchVersionShowing(true);
         return c.Patched({v, "om_new", "newer reply", "h_new", ScreenOf("x"), false, true, 4});
       },
       false,
       [](Seen& s) {
         s.patchVersion = 4;
         s.running = true;
       }},
      {"an answer of the version before the latest",
       [](CurrentCard& c) { return c.Patched({1, "om_new", "older", "h_old", ScreenOf("x"), false, true, 9}); }, false,
       [](Seen&) {}},
      {"a waiting card of a round that still waits",
       [](CurrentCard& c) {
         const int64_t v = c.TakePatchVersion();
         // The two flags say that the round still waits and that it is still the same round. With
         // both true and the latest version, the answer is taken in full, hash included.
         return c.WaitingCardSent({v, "om_new", "newer reply", "h_new", ScreenOf("$ make\nok\nmore"), false, true, 4},
                                  true, true);
       },
       true,
       [&](Seen& s) {
         wrote(s);
         s.updateNo = 4;
         s.patchVersion = 3;
       }},
      {"a waiting card at the latest version of a round that no longer waits, with a card",
       [](CurrentCard& c) {
         const int64_t v = c.TakePatchVersion();
         // Being the latest write does not help here: the round no longer waits and it already has
         // om_1, so the answer may not replace that card.
         return c.WaitingCardSent({v, "om_new", "newer reply", "h_new", ScreenOf("x"), false, false, 4}, false, true);
       },
       false, [](Seen& s) { s.patchVersion = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurrentCard card;
    Starts()[1].reach(card);
    // The cases contain fixed versions, such as 3 after one more write and 1 for an old answer.
    // They mean what they say only if the start is at 2.
    ASSERT_EQ(card.PatchVersion(), 2);
    Seen want = SeenOf(card);
    // The answer both acts on the card and reports whether it was taken, so it must run before the
    // states are compared.
    EXPECT_EQ(c.answer(card), c.taken);
    c.change(want);
    ExpectSeen(card, want);
  }
}

// A round's state overtook a waiting card's send: it still becomes the
// current card when it created the round's only card.
TEST(CurrentCard, AnOvertakenWaitingCardIsTakenOnlyAsTheRoundsOnlyCard) {
  struct Case {
    const char* name;
    bool hasCard;       // the round already has a current card
    bool roundWaiting;  // the session still waits at the card's version
    bool newerWrite;    // a newer write took a version since
    std::string messageID;
    bool updated;
    bool sameRound;
    bool taken;
  };
  // The first two rows are overtaken in different ways and still taken. Each later row breaks a
  // condition of that exception: no card yet, not an update, an id in the answer, the same round.
  const std::vector<Case> cases = {
      {"a newer round state, the only card", false, false, false, "om_made", false, true, true},
      {"a newer write, the only card", false, true, true, "om_made", false, true, true},
      {"the round has a card already", true, false, false, "om_made", false, true, false},
      {"the chat took it as an update", false, false, false, "om_made", true, true, false},
      {"no card named in the answer", false, false, false, "", false, true, false},
      {"another round by now", false, false, true, "om_made", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurrentCard card;
    RoundWithoutCard(card);
    if (c.hasCard) {
      // Queues a running card at version 3 and answers it at once, which gives the round
      // om_running as its current card.
      ASSERT_TRUE(card.RunningCardSent(card.BeginRunning("", false, false).patchVersion, "om_running"));
    }
    // The waiting card's version: 3 for a round without a card, 4 where the running card took 3
    // before it.
    const int64_t v = card.TakePatchVersion();
    if (c.newerWrite) (void)card.TakePatchVersion();
    // Read after the newer write, so that write's version is part of the expected state and a
    // refused answer must change nothing at all.
    Seen want = SeenOf(card);
    const bool taken = card.WaitingCardSent(
        {v, c.messageID, "the reply", "h_reply", ScreenOf("$ make\nok"), false, c.updated, 5}, c.roundWaiting,
        c.sameRound);
    EXPECT_EQ(taken, c.taken);
    if (taken) {
      // The version is not touched: a late answer that is taken fills in the card without becoming
      // the latest write.
      want.id = c.messageID;
      want.content = "the reply";
      want.screen = "$ make\nok";
      want.updateNo = 5;  // the update number it went out with, though no update was taken
      // Unlike the latest write's answer, it leaves the hash as it was.
    }
    ExpectSeen(card, want);
  }
}

// Whether the card is still its round's running placeholder: from the running
// card's send until the round writes something of its own to the card,
// however that reads; a write that keeps the card's text keeps it, and it
// goes with the card.
TEST(CurrentCard, TheRunningPlaceholderLastsUntilTheRoundWritesToItsCard) {
  // Takes a fresh version each time it is called, so the write it builds is the latest and cannot
  // be refused as overtaken. The flag tells whether the write keeps the placeholder.
  auto write = [](CurrentCard& c, std::string content, bool placeholder) {
    return CardWrite{.patchVersion = c.TakePatchVersion(),
                     .messageID = "om_run",
                     .content = std::move(content),
                     .hash = "h",
                     .updated = true,
                     .updateNo = c.NextUpdateNo(),
                     .placeholder = placeholder};
  };
  struct Case {
    const char* name;
    std::function<void(CurrentCard&)> then;
    bool placeholder;
  };
  // Several rows send the same kCardRunningText and differ in the flag alone, which shows that the
  // text is not what decides. Marking the card waiting does not end the placeholder either.
  const std::vector<Case> cases = {
      {"sent", [](CurrentCard&) {}, true},
      {"its text kept by a patch", [&](CurrentCard& c) { EXPECT_TRUE(c.Patched(write(c, kCardRunningText, true))); },
       true},
      {"a running marker with its text", [](CurrentCard& c) { (void)c.TakeRunningMarkerVersion(kCardRunningText); },
       true},
      {"marked waiting", [](CurrentCard& c) { (void)c.TakePatchVersionShowing(false); }, true},
      {"a queued input keeps the card", [](CurrentCard& c) { c.RoundSubmitted(true, "go", true); }, true},
      {"an answer in its words",
       [&](CurrentCard& c) { EXPECT_TRUE(c.WaitingCardSent(write(c, kCardRunningText, false), true, true)); }, false},
      {"a refresh read in its words off the screen",
       [&](CurrentCard& c) { EXPECT_TRUE(c.Patched(write(c, kCardRunningText, false))); }, false},
      {"an answer", [&](CurrentCard& c) { EXPECT_TRUE(c.WaitingCardSent(write(c, "done", false), true, true)); },
       false},
      {"a failure told below it", [](CurrentCard& c) { c.AppendText("the agent did not start"); }, false},
      {"the next round", [](CurrentCard& c) { c.RoundSubmitted(false, "go", false); }, false},
      {"a round from a chat", [](CurrentCard& c) { c.BeginRound("ou_next", "om_next"); }, false},
      {"an agent starts", [](CurrentCard& c) { c.BeginAgentStart(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurrentCard card;
    RoundWithoutCard(card);
    EXPECT_FALSE(card.Placeholder());
    const RunningStart start = card.BeginRunning("", false, false);
    ASSERT_TRUE(start.create);
    EXPECT_FALSE(card.Placeholder()) << "not before the chat has it";
    ASSERT_TRUE(card.RunningCardSent(start.patchVersion, "om_run"));
    EXPECT_TRUE(card.Placeholder());
    c.then(card);
    EXPECT_EQ(card.Placeholder(), c.placeholder);
  }
  // A running card that could not be sent leaves none.
  CurrentCard failed;
  RoundWithoutCard(failed);
  // The failure is for the version just queued, with no write in between, so it counts and the
  // round is left without a running card.
  failed.RunningCardFailed(failed.BeginRunning("", false, false).patchVersion);
  EXPECT_FALSE(failed.Placeholder());
}

// The answer to a queued running card may come late. It counts while its version is the latest
// and, for a failure, while no other card has become current.
TEST(CurrentCard, TheRunningCardsAnswersCountForItsOwnWriteOnly) {
  struct Case {
    const char* name;
    std::function<void(CurrentCard&, int64_t version)> answer;
    std::function<void(Seen&)> change;
  };
  const std::vector<Case> cases = {
      {"sent, with the card the chat made",
       [](CurrentCard& c, int64_t v) { EXPECT_TRUE(c.RunningCardSent(v, "om_run")); },
       [](Seen& s) {
         s.id = "om_run";
         // Until this answer the card still showed "earlier text"; the running text comes in with
         // the send, not with the queuing. The hash stays.
         s.content = kCardRunningText;
       }},
      {"sent, the notifier naming no card",
       [](CurrentCard& c, int64_t v) { EXPECT_TRUE(c.RunningCardSent(v, "")); },
       [](Seen& s) { s.content = kCardRunningText; }},
      {"sent, after a newer write",
       [](CurrentCard& c, int64_t v) {
         (void)c.TakePatchVersion();
         EXPECT_FALSE(c.RunningCardSent(v, "om_run"));
       },
       [](Seen& s) { ++s.patchVersion; }},
      {"sent after the next round was submitted: the next round has no card yet",
       [](CurrentCard& c, int64_t v) {
         c.RoundSubmitted(false, "next", false);
         EXPECT_FALSE(c.RunningCardSent(v, "om_run"));
         // The refused answer left no id behind, so the next round still has to create its own
         // running card.
         EXPECT_TRUE(c.BeginRunning("", false, false).create);
       },
       [](Seen& s) {
         s.id.clear();
         s.content.clear();
         s.hash.clear();
         s.updateNo = 0;
         s.window.clear();
         // One version for the submitted round and one for its new running card, 3 to 5. Running
         // is not listed: it is cleared with the old card and set again by BeginRunning.
         s.patchVersion += 2;
       }},
      {"failed: the round has no running card",
       [](CurrentCard& c, int64_t v) { c.RunningCardFailed(v); },
       [](Seen& s) {
         // A failure undoes running and clears the text, but gives back no version and leaves the
         // hash.
         s.running = false;
         s.content.clear();
       }},
      {"failed, after a newer write",
       [](CurrentCard& c, int64_t v) {
         (void)c.TakePatchVersion();
         c.RunningCardFailed(v);
       },
       [](Seen& s) { ++s.patchVersion; }},
      {"failed, after a button made its card the current one",
       [](CurrentCard& c, int64_t v) {
         // Making the button's card current takes no version, so the failure still arrives at the
         // latest one. It is ignored because the round has a card by now, and the card stays
         // running.
         EXPECT_FALSE(c.BeginRunning("om_button", false, false).create);
         c.RunningCardFailed(v);
       },
       [](Seen& s) { s.id = "om_button"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurrentCard card;
    RoundWithoutCard(card);
    const RunningStart start = card.BeginRunning("", false, false);
    ASSERT_TRUE(start.create);
    ASSERT_EQ(start.patchVersion, 3);
    Seen want = SeenOf(card);
    ASSERT_TRUE(want.running) << "running from the moment it is queued";
    c.answer(card, start.patchVersion);
    c.change(want);
    ExpectSeen(card, want);
  }
}

// A failed marker is matched by card id as well as by version, so a failure for another card does
// not stop this one from running.
TEST(CurrentCard, AFailedRunningMarkerLeavesTheCardWaitingUnlessANewerWriteCame) {
  struct Case {
    const char* name;
    std::string messageID;
    int64_t back;  // versions before the latest
    bool stillRunning;
  };
  const std::vector<Case> cases = {
      {"the marker's own write", "om_1", 0, false},
      {"an earlier write of the card", "om_1", 1, true},
      {"another card's marker", "om_0", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurrentCard card;
    Starts()[1].reach(card);
    // Takes version 3 after the start's 2, so going back by one names the write before the marker.
    const int64_t v = card.TakeRunningMarkerVersion("the reply");
    card.RunningMarkerFailed(c.messageID, v - c.back);
    EXPECT_EQ(card.Running(), c.stillRunning);
    EXPECT_EQ(card.PatchVersion(), v);
    // The failure does not bring back the earlier text, which had blanks around it; the marker's
    // text stays in every case.
    EXPECT_EQ(card.Content(), "the reply");
  }
}

TEST(CurrentCard, ARunningRoundKeepsACurrentCardAndCreatesOneOtherwise) {
  struct Case {
    const char* name;
    // Relies on the order of the list: 0 has no card, 1 a waiting one, 2 a running one and 3 a
    // queued one without an id.
    int start;  // index into Starts()
    std::string anchor;
    // The caller says which cards are frozen; a CurrentCard is only told and does not look it up.
    // A frozen card cannot be kept, so a new one is created.
    bool anchorFrozen, currentFrozen;
    // At most one of these is set. Neither is set when the card kept is already running, as with
    // om_2.
    bool create, existingIdle;
    std::string idAfter;
  };
  const std::vector<Case> cases = {
      {"no card: a new one", 0, "", false, false, true, false, ""},
      {"a waiting card is kept for the waiting card to update", 1, "", false, false, false, true, "om_1"},
      {"a running card is kept quietly", 2, "", false, false, false, false, "om_2"},
      {"a button's card becomes the current one", 0, "om_btn", false, false, false, true, "om_btn"},
      {"a button's card in place of the current one", 1, "om_btn", false, false, false, true, "om_btn"},
      {"a frozen button's card is dropped", 0, "om_btn", true, false, true, false, ""},
      {"a frozen current card is forgotten", 1, "", false, true, true, false, ""},
      {"a running card still unanswered: another is queued", 3, "", false, false, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurrentCard card;
    Starts()[c.start].reach(card);
    const int64_t before = card.PatchVersion();
    const RunningStart got = card.BeginRunning(c.anchor, c.anchorFrozen, c.currentFrozen);
    EXPECT_EQ(got.anchorFrozen, c.anchorFrozen);
    EXPECT_EQ(got.create, c.create);
    EXPECT_EQ(got.existingIdle, c.existingIdle);
    EXPECT_EQ(card.MessageID(), c.idAfter);
    // Only a new card uses up a version. From the queued start it goes from 3 to 4, which makes
    // the first card's answer stale; keeping a card leaves earlier writes answerable.
    EXPECT_EQ(card.PatchVersion(), c.create ? before + 1 : before);
    if (c.create) {
      EXPECT_EQ(got.patchVersion, before + 1);
      EXPECT_TRUE(card.Running());
    }
  }
}

}  // namespace
}  // namespace kivo::cards
