// The snapshot protocol's own state, without a session: requests handed to
// real event queues, replies matched back by id, generations, preferred
// viewers and the headless renderer's start window.

#include "session/snapshot_protocol.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::session {
namespace {

using namespace std::chrono_literals;
using Outcome = SnapshotReply::Outcome;

// The source string sent with a screen tells which kind of viewer drew it. A browser request
// answered with the headless source is refused even when the right viewer sends the reply.
constexpr const char* kBrowserSource = "browser:buffer";
constexpr const char* kHeadlessSource = "headless:buffer";

// Viewer connections with real queues, as the session's table holds them.
struct Viewers {
  // Keyed by the queue pointer, so a viewer's identity is its queue. Tests that depend on the
  // table's order read it from begin() and rbegin() rather than relying on the order of the Add
  // calls.
  SnapshotViewers table;
  EventQueuePtr Add(bool headless) {
    auto q = std::make_shared<EventQueue>();
    table[q] = SnapshotViewer{headless};
    return q;
  }
  // Changes the table alone. The protocol learns of the departure through a separate ViewerLeft
  // call, and the caller's own pointer keeps the queue alive for later checks.
  void Remove(const EventQueuePtr& q) { table.erase(q); }
};

// The request ids a queue was handed, drained.
std::vector<std::string> Asked(const EventQueuePtr& q) {
  std::vector<std::string> ids;
  // Popping consumes the events, so each call reports only the requests handed out since the
  // previous one. Some tests discard the result just to empty the queue before the next step.
  while (auto ev = q->TryPop()) {
    EXPECT_EQ(ev->Type, kEventSnapshotRequest);
    ids.push_back(ev->RequestID);
  }
  return ids;
}

TEST(SnapshotProtocolPart, ARequestIsNumberedAndHandedToAViewerOfItsKind) {
  SnapshotProtocol p("s1");
  Viewers v;
  const EventQueuePtr browser = v.Add(false);
  const EventQueuePtr headless = v.Add(true);

  // The arguments are the kind wanted (true for headless), the one viewer that must answer or null
  // for any of that kind, the purpose passed on in the event, and the current viewer table.
  SnapshotProtocol::Begun first = p.Begin(false, nullptr, "input_baseline", v.table);
  ASSERT_TRUE(first.request);
  EXPECT_EQ(first.id, "snapshot-s1-1");
  EXPECT_TRUE(first.dispatched);
  EXPECT_EQ(first.request->target, browser);
  // Popped directly rather than through Asked, which keeps only the id, because the purpose has to
  // be checked too.
  std::optional<RuntimeEvent> ev = browser->TryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->RequestID, "snapshot-s1-1");
  EXPECT_EQ(ev->Purpose, "input_baseline");

  // Both kinds draw from one counter, so the first headless request gets number 2, not 1.
  SnapshotProtocol::Begun second = p.Begin(true, nullptr, "", v.table);
  EXPECT_EQ(second.id, "snapshot-s1-2");
  EXPECT_EQ(second.request->target, headless);
  EXPECT_EQ(Asked(headless), std::vector<std::string>{"snapshot-s1-2"});
  EXPECT_TRUE(Asked(browser).empty());
  // Neither request has been answered, so both count as pending, and only the second of them is
  // headless.
  EXPECT_EQ(p.Pending(), 2u);
  EXPECT_EQ(p.PendingHeadless(), 1);
  // Only a headless request for a baseline means the headless renderer owns it.
  EXPECT_FALSE(p.HeadlessBaselinePending());
  (void)p.Begin(true, nullptr, "input_baseline", v.table);
  // The first request had the baseline purpose but went to a browser, and the second was headless
  // without that purpose. Only the third has both.
  EXPECT_TRUE(p.HeadlessBaselinePending());
}

TEST(SnapshotProtocolPart, APreferredViewerIsAskedFirstAndAClosedQueueIsPassedOver) {
  struct Case {
    const char* name;
    bool prefer;          // the browser last in the table's order answered before
    bool closePreferred;  // its queue refuses
    bool toPreferred;     // the request went to it, else to the first in order
  };
  const Case cases[] = {
      {"none_preferred", false, false, false},
      {"preferred_first", true, false, true},
      {"preferred_refuses", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotProtocol p("s1");
    Viewers v;
    (void)v.Add(false);
    (void)v.Add(false);
    // Both viewers are taken from the table's order because the preferred one must not be the one
    // that order alone would pick. Otherwise the preferred_first case would pass even if the
    // preference were ignored.
    const EventQueuePtr first = v.table.begin()->first;
    const EventQueuePtr last = v.table.rbegin()->first;
    // A browser becomes preferred by answering.
    if (c.prefer) {
      // The last viewer has to be named as required here. With null the request would go to the
      // first in order, and the wrong browser would become preferred.
      SnapshotProtocol::Begun b = p.Begin(false, last, "", v.table);
      ASSERT_TRUE(b.request);
      ASSERT_EQ(p.Apply(b.id, "$ ", kBrowserSource, last, 80).outcome, Outcome::kApplied);
      (void)Asked(last);
      ASSERT_EQ(p.Preferred(false), last);
    }
    // The closed queue stays in the table, so the refusal only shows when the request is handed
    // over, and Begin then has to go on to the first viewer in order.
    if (c.closePreferred) last->Close();
    SnapshotProtocol::Begun b = p.Begin(false, nullptr, "", v.table);
    EXPECT_TRUE(b.dispatched);
    EXPECT_EQ(b.request->target, c.toPreferred ? last : first);
    EXPECT_EQ(Asked(c.toPreferred ? last : first), std::vector<std::string>{b.id});
  }
}

TEST(SnapshotProtocolPart, ARequestForAViewerThatCannotTakeItIsWithdrawnAndOthersWait) {
  SnapshotProtocol p("s1");
  Viewers v;
  const EventQueuePtr gone = std::make_shared<EventQueue>();  // not a viewer
  const EventQueuePtr closed = v.Add(false);
  closed->Close();

  // A required viewer that is absent and one whose queue is closed end the same way: no request
  // object comes back and nothing stays pending, so the caller has nothing to wait on or finish.
  for (const EventQueuePtr& required : {gone, closed}) {
    SnapshotProtocol::Begun b = p.Begin(false, required, "", v.table);
    EXPECT_FALSE(b.request);
    EXPECT_FALSE(b.dispatched);
    EXPECT_EQ(p.Pending(), 0u);
  }
  // Without a required viewer the request waits in the table for a newcomer
  // of its kind; a viewer of the other kind does not take it.
  SnapshotProtocol::Begun waiting = p.Begin(true, nullptr, "", v.table);
  // Unlike the required case above, a request exists although it reached nobody, so the requester
  // can still wait on it.
  ASSERT_TRUE(waiting.request);
  EXPECT_FALSE(waiting.dispatched);
  EXPECT_EQ(waiting.id, "snapshot-s1-3");  // withdrawn requests spent their numbers
  const EventQueuePtr browser = v.Add(false);
  // The viewer is added before this call because the protocol hands waiting requests out from the
  // table it is given.
  p.ViewerJoined(false, v.table);
  EXPECT_TRUE(Asked(browser).empty());
  const EventQueuePtr headless = v.Add(true);
  p.ViewerJoined(true, v.table);
  EXPECT_EQ(Asked(headless), std::vector<std::string>{waiting.id});
  // The target is filled in on the request object itself, so the handle returned by Begin, before
  // any viewer existed, sees it as well.
  EXPECT_EQ(waiting.request->target, headless);
}

TEST(SnapshotProtocolPart, AMatchingReplyIsAppliedAndWakesItsRequesterOnRelease) {
  SnapshotProtocol p("s1");
  Viewers v;
  const EventQueuePtr browser = v.Add(false);
  SnapshotProtocol::Begun b = p.Begin(false, nullptr, "", v.table);
  ASSERT_TRUE(b.request);

  SnapshotReply reply = p.Apply(b.id, "hello\nworld", kBrowserSource, browser, 132);
  EXPECT_EQ(reply.outcome, Outcome::kApplied);
  EXPECT_EQ(reply.request, b.request);
  EXPECT_EQ(reply.from, browser);
  EXPECT_EQ(reply.version, 1);
  EXPECT_TRUE(b.request->applied);
  // Matching takes the request off the pending list at once, before the reply is released. A
  // second reply with the same id would therefore find nothing to answer.
  EXPECT_EQ(p.Pending(), 0u);
  const VisibleSnapshot& seen = p.Visible();
  EXPECT_EQ(seen.text, "hello\nworld");
  EXPECT_EQ(seen.source, kBrowserSource);
  EXPECT_EQ(seen.responder, browser);
  EXPECT_EQ(seen.cols, 132);
  EXPECT_EQ(seen.version, 1);
  EXPECT_EQ(p.Preferred(false), browser);
  EXPECT_EQ(p.Preferred(true), nullptr);

  // The requester is woken only when the session lets go of the reply.
  EXPECT_FALSE(b.request->waiter->Closed());
  // The applied flag and the visible screen are already set at this point, so a requester woken by
  // the closing waiter finds the finished result.
  reply.Release();
  EXPECT_TRUE(b.request->waiter->Closed());
  // Finish is called after the request has left the pending list. Its result comes from the
  // request handle, which is marked applied and therefore counts as fresh.
  SnapshotProtocol::Finished done = p.Finish(b.id, b.request, false);
  EXPECT_TRUE(done.fresh);
  EXPECT_TRUE(done.dispatched);

  // A reply without a responder comes from the viewer the request went to.
  SnapshotProtocol::Begun next = p.Begin(false, nullptr, "", v.table);
  SnapshotReply untold = p.Apply(next.id, "again", kBrowserSource, nullptr, 80);
  EXPECT_EQ(untold.outcome, Outcome::kApplied);
  EXPECT_EQ(untold.from, browser);
  EXPECT_EQ(p.Visible().responder, browser);
}

TEST(SnapshotProtocolPart, RepliesThatDoNotMatchTheirRequestAreRefused) {
  struct Case {
    const char* name;
    std::string id;       // empty: the request's own
    bool fromStranger;    // another viewer answers
    bool headlessSource;  // a headless screen for a browser request
  };
  const Case cases[] = {
      {"unknown_id", "snapshot-s1-99", false, false},
      {"other_session", "snapshot-s2-1", false, false},
      {"wrong_responder", "", true, false},
      {"wrong_kind", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotProtocol p("s1");
    Viewers v;
    const EventQueuePtr browser = v.Add(false);
    const EventQueuePtr stranger = v.Add(false);
    // Sets the preference without a reply. With two browsers in the table, order alone might pick
    // the stranger, and the wrong_responder case would then test the rightful viewer.
    p.PreferBrowser(browser);
    SnapshotProtocol::Begun b = p.Begin(false, nullptr, "", v.table);
    ASSERT_EQ(b.request->target, browser);

    SnapshotReply reply = p.Apply(c.id.empty() ? b.id : c.id, "screen",
                                  c.headlessSource ? kHeadlessSource : kBrowserSource,
                                  c.fromStranger ? stranger : browser, 80);
    EXPECT_EQ(reply.outcome, Outcome::kRefused);
    // A refused reply carries no request, not even the pending one it failed to match, so
    // releasing it cannot wake that request's requester.
    EXPECT_FALSE(reply.request);
    reply.Release();  // nothing to wake
    EXPECT_EQ(p.Visible().version, 0);
    EXPECT_EQ(p.Visible().text, "");
    EXPECT_EQ(p.Pending(), 1u);
    EXPECT_FALSE(b.request->applied);
    EXPECT_FALSE(b.request->waiter->Closed());
    // The request itself can still be answered.
    EXPECT_EQ(p.Apply(b.id, "screen", kBrowserSource, browser, 80).outcome, Outcome::kApplied);
  }
}

TEST(SnapshotProtocolPart, AnOlderReplyAnswersItsRequesterButLeavesTheNewerScreen) {
  SnapshotProtocol p("s1");
  Viewers v;
  const EventQueuePtr browser = v.Add(false);
  SnapshotProtocol::Begun older = p.Begin(false, nullptr, "", v.table);
  SnapshotProtocol::Begun newer = p.Begin(false, nullptr, "", v.table);
  // Answered out of order on purpose: request 2 is applied first, which makes the later reply to
  // request 1 the outdated one.
  ASSERT_EQ(p.Apply(newer.id, "newer", kBrowserSource, browser, 80).outcome, Outcome::kApplied);

  SnapshotReply late = p.Apply(older.id, "older", kBrowserSource, browser, 80);
  EXPECT_EQ(late.outcome, Outcome::kOlderThanApplied);
  EXPECT_EQ(late.request, older.request);
  // This is the number of the request whose screen is showing, 2, not the number of the request
  // just answered, 1.
  EXPECT_EQ(late.latestSeq, 2);
  EXPECT_TRUE(older.request->applied);
  EXPECT_EQ(p.Visible().text, "newer");
  // The version stays at 1 because the late screen was never shown, although its request is marked
  // applied and its requester gets woken.
  EXPECT_EQ(p.Visible().version, 1);
  late.Release();
  EXPECT_TRUE(older.request->waiter->Closed());
  EXPECT_EQ(p.Pending(), 0u);
}

TEST(SnapshotProtocolPart, AnUnansweredRequestIsFreshWhenANewerOneOfItsGenerationWasApplied) {
  struct Case {
    const char* name;
    // Passed to Finish only; both requests are begun without a required viewer. When set, a screen
    // given in answer to another request does not stand in for the missing reply.
    bool requiredViewer;
    bool newGeneration;
    bool fresh;
  };
  const Case cases[] = {
      {"any_viewer", false, false, true},
      {"required_viewer", true, false, false},
      {"after_new_generation", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotProtocol p("s1");
    Viewers v;
    const EventQueuePtr browser = v.Add(false);
    SnapshotProtocol::Begun unanswered = p.Begin(false, nullptr, "", v.table);
    // Placed between the two requests so that they fall into different generations: the unanswered
    // one belongs to 0 and the answered one to 1. A newer screen then no longer counts for the
    // older request.
    if (c.newGeneration) p.CancelForNewGeneration();
    SnapshotProtocol::Begun answered = p.Begin(false, nullptr, "", v.table);
    ASSERT_EQ(p.Apply(answered.id, "$ ", kBrowserSource, browser, 80).outcome, Outcome::kApplied);

    // Finish also gives up a request that is still pending, which is why the count drops to zero
    // in the first two cases. In the third the cancellation had already removed it.
    SnapshotProtocol::Finished done = p.Finish(unanswered.id, unanswered.request, c.requiredViewer);
    EXPECT_EQ(done.fresh, c.fresh);
    // Dispatched only says that a viewer was handed the request, so it is true in every case here,
    // whatever became of the answer.
    EXPECT_TRUE(done.dispatched);
    EXPECT_EQ(p.Pending(), 0u);
  }
}

TEST(SnapshotProtocolPart, ANewGenerationCancelsTheRequestsAskedBefore) {
  SnapshotProtocol p("s1");
  Viewers v;
  const EventQueuePtr browser = v.Add(false);
  const EventQueuePtr headless = v.Add(true);
  p.PreferBrowser(browser);
  SnapshotProtocol::Begun a = p.Begin(false, nullptr, "", v.table);
  SnapshotProtocol::Begun b = p.Begin(true, nullptr, "", v.table);
  ASSERT_EQ(p.PendingHeadless(), 1);

  p.CancelForNewGeneration();
  EXPECT_EQ(p.Generation(), 1);
  EXPECT_EQ(p.Pending(), 0u);
  EXPECT_EQ(p.PendingHeadless(), 0);
  // A closed waiter alone does not mean success. The requester wakes on cancellation too, and the
  // applied flag tells the two apart.
  for (const auto& r : {a.request, b.request}) {
    EXPECT_TRUE(r->waiter->Closed());
    EXPECT_FALSE(r->applied);
  }
  // Late replies to them are refused, and their requesters get no screen.
  EXPECT_EQ(p.Apply(a.id, "late", kBrowserSource, browser, 80).outcome, Outcome::kRefused);
  EXPECT_EQ(p.Apply(b.id, "late", kHeadlessSource, headless, 80).outcome, Outcome::kRefused);
  EXPECT_FALSE(p.Finish(a.id, a.request, false).fresh);
  EXPECT_EQ(p.Visible().version, 0);
  // The preferred viewer stays; numbering continues into the new generation.
  EXPECT_EQ(p.Preferred(false), browser);
  SnapshotProtocol::Begun c = p.Begin(false, nullptr, "", v.table);
  EXPECT_EQ(c.id, "snapshot-s1-3");
  // A request keeps the generation it was begun in, here 1 after the single cancellation above.
  EXPECT_EQ(c.request->round, 1);
  EXPECT_EQ(p.Apply(c.id, "now", kBrowserSource, browser, 80).outcome, Outcome::kApplied);

  // Cancelling all drops the preferred viewers as well, the generation stays.
  p.PreferBrowser(browser);
  SnapshotProtocol::Begun d = p.Begin(false, nullptr, "", v.table);
  p.CancelAll();
  EXPECT_TRUE(d.request->waiter->Closed());
  EXPECT_EQ(p.Pending(), 0u);
  EXPECT_EQ(p.Preferred(false), nullptr);
  EXPECT_EQ(p.Generation(), 1);
}

TEST(SnapshotProtocolPart, EveryScreenAppliedRaisesTheVisibleVersion) {
  SnapshotProtocol p("s1");
  Viewers v;
  const EventQueuePtr browser = v.Add(false);
  const EventQueuePtr headless = v.Add(true);

  // A baseline needs no request: the caller supplies the screen directly. A source made only of
  // blanks is replaced by the default name, and the call returns the source used along with the
  // new version.
  auto [used, first] = p.ApplyBaseline("typed", "  ", browser, 100);
  EXPECT_EQ(used, "browser:input-baseline");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(p.Visible().source, "browser:input-baseline");
  EXPECT_EQ(p.Visible().cols, 100);

  SnapshotProtocol::Begun b = p.Begin(true, nullptr, "", v.table);
  // Baselines and replies raise the same counter: 1 for the first baseline, 2 for this reply, 3
  // for the second baseline.
  SnapshotReply reply = p.Apply(b.id, "rendered", kHeadlessSource, headless, 120);
  EXPECT_EQ(reply.version, 2);
  EXPECT_EQ(p.Preferred(true), headless);

  auto [trimmed, third] = p.ApplyBaseline("typed again", " browser:buffer ", browser, 120);
  EXPECT_EQ(trimmed, "browser:buffer");
  EXPECT_EQ(third, 3);
  EXPECT_EQ(p.Visible().text, "typed again");
  EXPECT_EQ(p.Visible().responder, browser);
  // A refused reply leaves the version where it was.
  EXPECT_EQ(p.Apply(b.id, "again", kHeadlessSource, headless, 120).outcome, Outcome::kRefused);
  EXPECT_EQ(p.Visible().version, 3);
}

TEST(SnapshotProtocolPart, AViewerThatLeavesLosesItsRoleAndItsRequestsMoveOrEnd) {
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "browser");
    SnapshotProtocol p("s1");
    Viewers v;
    const EventQueuePtr leaving = v.Add(headless);
    const EventQueuePtr staying = v.Add(headless);
    // A viewer of the opposite kind stays connected throughout, to show that a moved request does
    // not cross over to it.
    const EventQueuePtr otherKind = v.Add(!headless);
    const char* source = headless ? kHeadlessSource : kBrowserSource;
    // The leaving viewer answers once and so is preferred.
    SnapshotProtocol::Begun made = p.Begin(headless, leaving, "", v.table);
    ASSERT_EQ(p.Apply(made.id, "$ ", source, leaving, 80).outcome, Outcome::kApplied);
    ASSERT_EQ(p.Preferred(headless), leaving);
    (void)Asked(leaving);

    // Goes to the leaving viewer only because that one is preferred. The next request names it as
    // required, and this difference decides what happens to each when the viewer goes.
    SnapshotProtocol::Begun handed = p.Begin(headless, nullptr, "", v.table);
    SnapshotProtocol::Begun bound = p.Begin(headless, leaving, "", v.table);
    ASSERT_EQ(handed.request->target, leaving);
    ASSERT_EQ(bound.request->target, leaving);

    // Removal comes before ViewerLeft, which looks for a replacement in the table it is given; a
    // viewer still listed there could be handed its own request back.
    v.Remove(leaving);
    p.ViewerLeft(leaving, v.table);
    EXPECT_EQ(p.Preferred(headless), nullptr);
    // The request any viewer could answer goes to the other one of its kind.
    EXPECT_EQ(handed.request->target, staying);
    EXPECT_EQ(Asked(staying), std::vector<std::string>{handed.id});
    EXPECT_TRUE(Asked(otherKind).empty());
    EXPECT_FALSE(handed.request->waiter->Closed());
    // The one that needed the leaving viewer is withdrawn, its requester woken.
    EXPECT_TRUE(bound.request->waiter->Closed());
    EXPECT_FALSE(bound.request->applied);
    EXPECT_EQ(p.Pending(), 1u);
    EXPECT_EQ(p.PendingHeadless(), headless ? 1 : 0);
    EXPECT_EQ(p.Apply(bound.id, "$ ", source, leaving, 80).outcome, Outcome::kRefused);
  }
}

TEST(SnapshotProtocolPart, AReplyWithoutIdAnswersTheOneRequestItsViewerHolds) {
  SnapshotProtocol p("s1");
  Viewers v;
  const EventQueuePtr browser = v.Add(false);
  const EventQueuePtr headless = v.Add(true);
  SnapshotProtocol::Begun b = p.Begin(false, browser, "", v.table);
  // The match needs both the viewer that holds the request and a source of the request's kind. The
  // checks below break one or both of these.
  EXPECT_EQ(p.LegacyRequestID(kBrowserSource, browser), b.id);
  // Another kind's source, or another viewer, matches nothing.
  EXPECT_EQ(p.LegacyRequestID(kHeadlessSource, browser), "");
  EXPECT_EQ(p.LegacyRequestID(kHeadlessSource, headless), "");
  // Two outstanding requests for one viewer are ambiguous.
  (void)p.Begin(false, browser, "", v.table);
  EXPECT_EQ(p.LegacyRequestID(kBrowserSource, browser), "");
}

TEST(SnapshotProtocolPart, AHeadlessRendererStillStartingIsAwaitedNotRestarted) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  struct Step {
    const char* name;
    // Times are offsets added to a fixed start and passed in, so the test walks through 17 seconds
    // without sleeping.
    std::chrono::nanoseconds at;  // since t0
    enum { kAwait, kNoteStarting, kJoined } action;
    std::chrono::nanoseconds budget{};  // kAwait: the request's budget
    // True when the caller has to start the renderer itself, false when a start already under way
    // is to be awaited.
    bool restart = false;
    // In these steps the wait is the longer of the budget and what is left of the window. At 3 s,
    // 7 s remain of the first window, so a 1 s budget waits 7 s while a 9 s budget keeps its 9 s.
    std::chrono::nanoseconds wait{};
  };
  // The start window is 10 s; notes from outside open one of 4 s.
  const Step steps[] = {
      {"first_request_starts", 0s, Step::kAwait, 1s, true, 10s},
      {"second_waits_for_the_rest", 3s, Step::kAwait, 1s, false, 7s},
      {"a_long_budget_is_kept", 3s, Step::kAwait, 9s, false, 9s},
      {"a_note_keeps_the_open_window", 4s, Step::kNoteStarting},
      {"still_the_first_window", 9s, Step::kAwait, 500ms, false, 1s},
      {"window_over_starts_again", 10s, Step::kAwait, 1s, true, 10s},
      {"the_renderer_arrives", 11s, Step::kJoined},
      {"a_later_need_starts_it_again", 12s, Step::kAwait, 1s, true, 10s},
      {"renderer_arrives_again", 12s, Step::kJoined},
      {"started_from_outside", 13s, Step::kNoteStarting},
      {"awaited_from_outside", 14s, Step::kAwait, 1s, false, 3s},
      {"outside_start_over", 17s, Step::kAwait, 1s, true, 10s},
  };
  SnapshotProtocol p("s1");
  Viewers v;
  // The steps share one protocol object and build on each other, so their order matters. The note
  // at 4 s does not replace the window ending at 10 s, which leaves 1 s at 9 s. At exactly 10 s
  // the window is over. The note at 13 s opens one ending at 17 s, so 3 s remain at 14 s.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    switch (s.action) {
      case Step::kAwait: {
        SnapshotProtocol::HeadlessStart start = p.AwaitHeadlessRenderer(s.budget, 10s, t0 + s.at);
        EXPECT_EQ(start.restart, s.restart);
        EXPECT_EQ(start.wait, s.wait);
        break;
      }
      case Step::kNoteStarting:
        p.NoteHeadlessRendererStarting(4s, t0 + s.at);
        break;
      case Step::kJoined:
        // The table is empty because no request was begun. The call matters here for ending the
        // start window: the one opened at 10 s would run to 20 s, yet after the arrival at 11 s
        // the need at 12 s asks for a new start.
        p.ViewerJoined(true, v.table);
        break;
    }
  }
}

}  // namespace
}  // namespace kivo::session
