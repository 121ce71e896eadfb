// The snapshot protocol on real sessions with in-process renderers.

#include <future>

#include <gtest/gtest.h>

#include "renderer_support.h"

namespace kivo::session {
namespace {

using namespace std::chrono_literals;
using testing::roundkit::BufferSource;
using testing::roundkit::CreateRuntime;
using testing::Eventually;
using testing::roundkit::LogCapture;
using testing::ManagerEnv;
using testing::roundkit::RecordingCards;
using testing::roundkit::Renderer;

// Longer than an answer or a cancellation should take, so a test that gets its result within this
// budget was not ended by a time-out.
constexpr auto kLong = std::chrono::seconds(30);

// The id expected for the seq-th request of a session. A fresh session begins at 1, so comparing
// ids also tells how many requests have been made.
std::string RequestID(const std::shared_ptr<RuntimeSession>& rt, int seq) {
  return "snapshot-" + rt->ID() + "-" + std::to_string(seq);
}

// RequestFreshSnapshot blocks until it is answered, cancelled or out of time, so it gets a thread
// of its own while the test plays the renderer. The lambda's copy of the shared_ptr keeps the
// session alive for the whole call. A future from std::async also waits in its destructor, so a
// test that stops early still sits out a pending request.
std::future<bool> AskAsync(const std::shared_ptr<RuntimeSession>& rt, Duration budget = kLong) {
  return std::async(std::launch::async, [rt, budget] { return rt->RequestFreshSnapshot(budget); });
}

TEST(SnapshotProtocol, WithoutRendererOrStarterNothingIsAskedAndNoNumberIsSpent) {
  ManagerEnv env;
  env.Make();
  auto rt = CreateRuntime(env);
  LogCapture log;
  EXPECT_FALSE(rt->RequestFreshSnapshot(kLong));
  EXPECT_FALSE(log.Has("snapshot request finished"));

  Renderer browser(rt, false);
  EXPECT_TRUE(rt->RequestFreshSnapshot(kLong));
  // Number 1 goes to the first request that was really sent; had the refused call taken a number,
  // this id would end in 2.
  EXPECT_EQ(browser.WaitRequest().RequestID, RequestID(rt, 1));
}

TEST(SnapshotProtocol, AnAcceptedReplyBecomesTheVisibleSnapshotAndIsLogged) {
  ManagerEnv env;
  env.Make();
  auto rt = CreateRuntime(env);
  Renderer browser(rt, false);
  const std::string source = BufferSource("browser", 1);
  browser.SetScreen("hello\nworld");
  browser.SetSource(source);
  LogCapture log;

  ASSERT_TRUE(rt->RequestFreshSnapshot(kLong));
  RuntimeEvent req = browser.WaitRequest();
  EXPECT_EQ(req.Type, kEventSnapshotRequest);
  EXPECT_EQ(req.Purpose, "");
  Json debug = rt->CurrentRoundDebug();
  EXPECT_EQ(debug["current_snapshot"], "hello\nworld");
  EXPECT_EQ(debug["current_source"], source);
  EXPECT_EQ(debug["current_snapshot_version"], 1);
  // The length counts the line break: "hello\nworld" is 5 + 1 + 5 = 11 characters on 2 lines. The
  // single waiter is the call above.
  EXPECT_TRUE(log.Has("visible snapshot updated session=" + rt->ID() + " source=" + source +
                      " request_id=" + RequestID(rt, 1) + " version=1 len=11 lines=2 waiters=1"));
  // With no headless renderer and no way to start one, the browser's attempt is given the whole 30
  // s instead of the 500 ms it gets when a second attempt can follow.
  EXPECT_TRUE(log.Has("snapshot request finished session=" + rt->ID() + " request_id=" + RequestID(rt, 1) +
                      " purpose= fresh=true dispatched=true subscribers=1 real_subscribers=1 "
                      "headless_subscribers=0 needed_browser=false headless_request=false timeout=30s"));
}

// A reply is accepted only if its id, its sender and the kind in its source all fit the
// outstanding request. A reply that fails must leave the request open, so that the right one can
// still answer it.
TEST(SnapshotProtocol, RepliesThatMatchNoOutstandingRequestAreIgnored) {
  ManagerEnv env;
  env.Make();
  auto rt = CreateRuntime(env);
  Renderer asked(rt, false, /*silent=*/true);
  Renderer other(rt, false, /*silent=*/true);
  auto fresh = AskAsync(rt);
  // The preferred-less dispatch picks either viewer: the one asked is the target.
  ASSERT_TRUE(Eventually([&] { return asked.Requests().size() + other.Requests().size() == 1; }));
  Renderer& target = asked.Requests().empty() ? other : asked;
  Renderer& stranger = asked.Requests().empty() ? asked : other;
  const std::string id = target.WaitRequest().RequestID;

  struct Case {
    const char* name;
    Renderer* from;
    std::string id;
    std::string source;
  };
  // Each row is wrong in a single respect and right in the other two, so a match that skipped one
  // of the checks would let that row through.
  const std::vector<Case> cases = {
      {"unknown id", &target, "snapshot-" + rt->ID() + "-99", BufferSource("browser")},
      {"another subscriber", &stranger, id, BufferSource("browser")},
      {"a renderer of the other kind", &target, id, BufferSource("headless")},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.from->Answer(c.id, "wrong screen", c.source);
    EXPECT_TRUE(log.Has("visible snapshot ignored session=" + rt->ID() + " source=" + c.source +
                        " request_id=" + c.id + " reason=stale_wrong_source_or_responder len=12"));
    EXPECT_EQ(rt->CurrentRoundDebug()["current_snapshot"], "");
  }
  target.Answer(id, "right screen", BufferSource("browser"));
  EXPECT_TRUE(fresh.get());
  EXPECT_EQ(rt->CurrentRoundDebug()["current_snapshot"], "right screen");
}

TEST(SnapshotProtocol, ANewRoundCancelsOutstandingRequestsAndTheirLateReplies) {
  ManagerEnv env;
  env.Make();
  auto rt = CreateRuntime(env);
  Renderer browser(rt, false, /*silent=*/true);
  auto fresh = AskAsync(rt);
  // Waiting for the request first makes sure it belongs to the round that Enter ends; otherwise
  // the input could win the race and the request would fall into the new round.
  const std::string id = browser.WaitRequest().RequestID;
  ASSERT_FALSE(rt->WriteInput("\r"));  // Enter starts a round
  EXPECT_FALSE(fresh.get());

  LogCapture log;
  browser.Answer(id, "late", BufferSource("browser"));
  EXPECT_TRUE(log.Has("request_id=" + id + " reason=stale_wrong_source_or_responder"));
  EXPECT_EQ(rt->CurrentRoundDebug()["current_snapshot"], "");
}

// What counts is the order in which the requests were made, not the order of their replies.
// Request 2 is applied first, so the reply to request 1 must not replace "newer", yet the caller
// of request 1 still gets true, since a screen was delivered after it asked.
TEST(SnapshotProtocol, AnEarlierReplyAfterALaterOneIsOlderThanAppliedButStillAnswersItsRequester) {
  ManagerEnv env;
  env.Make();
  auto rt = CreateRuntime(env);
  Renderer browser(rt, false, /*silent=*/true);
  auto first = AskAsync(rt);
  // Seeing request 1 arrive before asking again pins the numbering; two threads started together
  // could take their numbers in either order.
  const std::string firstID = browser.WaitRequest(1).RequestID;
  auto second = AskAsync(rt);
  const std::string secondID = browser.WaitRequest(2).RequestID;
  LogCapture log;

  browser.Answer(secondID, "newer", BufferSource("browser"));
  EXPECT_TRUE(second.get());
  browser.Answer(firstID, "older", BufferSource("browser"));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(log.Has("request_id=" + firstID + " reason=older_than_applied request_seq=1 latest_seq=2 len=5"));
  EXPECT_EQ(rt->CurrentRoundDebug()["current_snapshot"], "newer");
}

TEST(SnapshotProtocol, AReplyWithoutIdIsMatchedOnlyWhenItsViewerHoldsOneRequest) {
  ManagerEnv env;
  env.Make();
  auto rt = CreateRuntime(env);
  Renderer browser(rt, false, /*silent=*/true);

  auto one = AskAsync(rt);
  browser.WaitRequest(1);
  browser.Answer("", "matched", BufferSource("browser"));
  EXPECT_TRUE(one.get());
  EXPECT_EQ(rt->CurrentRoundDebug()["current_snapshot"], "matched");

  auto a = AskAsync(rt);
  auto b = AskAsync(rt);
  // Both must be outstanding before the reply without an id is sent. If only one were, that reply
  // would be matched to it, as above.
  browser.WaitRequest(3);
  LogCapture log;
  browser.Answer("", "ambiguous", BufferSource("browser"));
  EXPECT_TRUE(log.Has("request_id= reason=missing_request_id len=9"));
  EXPECT_EQ(rt->CurrentRoundDebug()["current_snapshot"], "matched");
  // Either of a and b may hold request 2, so both ids are answered before either future is read.
  browser.Answer(browser.WaitRequest(2).RequestID);
  browser.Answer(browser.WaitRequest(3).RequestID);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST(SnapshotProtocol, ARequestOfALeavingViewerGoesToAnotherUnlessItWasTheRequiredOne) {
  ManagerEnv env;
  env.Make();
  auto rt = CreateRuntime(env);
  auto first = std::make_unique<Renderer>(rt, false);
  // The viewer that answered last is asked first.
  ASSERT_TRUE(rt->RequestFreshSnapshot(kLong));
  Renderer second(rt, false);
  // Silenced only after its first answer: that answer makes it the preferred viewer, and the
  // silence then keeps the next request outstanding until it leaves.
  first->SetSilent(true);

  auto fresh = AskAsync(rt);
  first->WaitRequest(2);
  EXPECT_TRUE(second.Requests().empty());
  first->Leave();
  EXPECT_TRUE(fresh.get());
  EXPECT_EQ(second.Requests().size(), 1u);

  // A baseline that only one viewer may give is not handed to another one.
  Renderer required(rt, false, /*silent=*/true);
  auto baseline = std::async(std::launch::async, [&] { return rt->PrepareInputSnapshotBaselineFrom(required.Queue()); });
  EXPECT_EQ(required.WaitRequest().Purpose, "input_baseline");
  required.Leave();
  EXPECT_FALSE(baseline.get());
  for (const RuntimeEvent& ev : second.Requests()) EXPECT_NE(ev.Purpose, "input_baseline");
}

// A headless renderer that the test brings up when the runtime asks for one.
struct HeadlessStarter {
  std::mutex mu;
  int starts = 0;
  int stops = 0;
  bool subscribeOnStart = false;
  std::weak_ptr<RuntimeSession> rt;
  std::unique_ptr<Renderer> renderer;

  // Counts each call, even one that brings up nothing. A renderer is created only if the test
  // asked for it, the session still exists and none was created before, so repeated starts do not
  // subscribe a second one.
  SessionHook Start() {
    return [this](const std::string&) {
      std::lock_guard<std::mutex> lk(mu);
      ++starts;
      if (auto s = rt.lock(); s && subscribeOnStart && !renderer) renderer = std::make_unique<Renderer>(s, true);
    };
  }
  SessionHook Stop() {
    return [this](const std::string&) {
      std::lock_guard<std::mutex> lk(mu);
      ++stops;
    };
  }
  int Starts() {
    std::lock_guard<std::mutex> lk(mu);
    return starts;
  }
};

// The requests have a budget of 100 ms, but while a renderer is starting they wait for its 30 s
// time-out instead. A second request that meets a start under way joins that wait.
TEST(SnapshotProtocol, ARendererThatIsStillStartingIsAwaitedByEveryRequestNotRestarted) {
  ManagerEnv env;
  HeadlessStarter starter;
  env.Make({.HeadlessSnapshotTimeout = kLong, .OnBrowserNeeded = starter.Start(), .OnBrowserStopped = starter.Stop()});
  auto rt = CreateRuntime(env);

  auto a = AskAsync(rt, 100ms);
  ASSERT_TRUE(Eventually([&] { return starter.Starts() == 1; }));
  auto b = AskAsync(rt, 100ms);
  // Both requests have to be registered before the renderer subscribes; otherwise b might find it
  // already there and not wait for a start at all.
  ASSERT_TRUE(Eventually([&] { return RuntimeSessionTestPeer::PendingSnapshotRequests(*rt) == 2; }));

  // The renderer arrives: both requests reach it and are answered.
  Renderer headless(rt, true);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(headless.Requests().size(), 2u);
  EXPECT_EQ(starter.Starts(), 1);
}

// A renderer asked for through the Manager (a chat message reached the
// session) is still starting when the next screen is needed: the request
// waits for it instead of stopping it and starting a second one.
TEST(SnapshotProtocol, ARendererTheManagerStartsIsAwaitedNotRestarted) {
  ManagerEnv env;
  HeadlessStarter starter;
  env.Make({.HeadlessSnapshotTimeout = kLong, .OnBrowserNeeded = starter.Start(), .OnBrowserStopped = starter.Stop()});
  auto rt = CreateRuntime(env);
  env.manager->EnsureBrowser(rt->ID());
  ASSERT_TRUE(Eventually([&] { return starter.Starts() == 1; }));

  auto asked = AskAsync(rt, 100ms);
  ASSERT_TRUE(Eventually([&] { return RuntimeSessionTestPeer::PendingSnapshotRequests(*rt) == 1; }));
  Renderer headless(rt, true);
  EXPECT_TRUE(asked.get());
  EXPECT_EQ(starter.Starts(), 1);
  std::lock_guard<std::mutex> lk(starter.mu);
  EXPECT_EQ(starter.stops, 0) << "the starting renderer was left alone";
}

// Each call outlasts the 20 ms allowed for a start, since a request that needs one waits for that
// time and not for its own 10 ms. The second call therefore finds the first start expired and
// begins another, giving 2.
TEST(SnapshotProtocol, AStartThatNeverArrivedIsTriedAgainAfterItsTimeOut) {
  ManagerEnv env;
  HeadlessStarter starter;
  env.Make({.HeadlessSnapshotTimeout = 20ms, .OnBrowserNeeded = starter.Start(), .OnBrowserStopped = starter.Stop()});
  auto rt = CreateRuntime(env);
  EXPECT_FALSE(rt->RequestFreshSnapshot(10ms));
  EXPECT_FALSE(rt->RequestFreshSnapshot(10ms));
  EXPECT_TRUE(Eventually([&] { return starter.Starts() == 2; }));
}

// A renderer that cannot start is not waited for: while starts are held back
// a request that would need one is not made at all, and the failure of a start
// under way ends the requests waiting for it, long before their time-out.
TEST(SnapshotProtocol, ARendererThatCannotStartIsNotWaitedFor) {
  ManagerEnv env;
  std::atomic<bool> startable{true};
  std::atomic<int> starts{0};
  std::weak_ptr<Manager> manager;
  env.Make({.HeadlessSnapshotTimeout = std::chrono::minutes(10),
            .OnBrowserNeeded =
                [&](const std::string& id) {
                  ++starts;
                  // The browser ends at once, as a broken one does.
                  if (auto m = manager.lock()) m->BrowserStartFailed(id);
                },
            .BrowserStartable = [&] { return startable.load(); }});
  manager = env.manager;
  auto rt = CreateRuntime(env);

  // The start fails: the request ends well within the renderer's ten minutes.
  auto failed = AskAsync(rt, std::chrono::minutes(10));
  // Thirty seconds is far short of the ten minutes that both the budget and the start allow, so
  // being ready by then means that the failure itself ended the request.
  ASSERT_EQ(failed.wait_for(kLong), std::future_status::ready) << "waited for a renderer that failed to start";
  EXPECT_FALSE(failed.get());
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(RuntimeSessionTestPeer::PendingSnapshotRequests(*rt), 0u);

  // Held back: nothing is asked, nothing started, and a renderer asked for by
  // the Manager opens no wait for the next request.
  startable = false;
  // EnsureBrowser calls the hook even while BrowserStartable says no, hence the second start,
  // which fails at once like the first.
  env.manager->EnsureBrowser(rt->ID());
  ASSERT_TRUE(Eventually([&] { return starts.load() == 2; }));
  LogCapture log;
  EXPECT_FALSE(rt->RequestFreshSnapshot(std::chrono::minutes(10)));
  EXPECT_FALSE(log.Has("snapshot request finished"));
  EXPECT_EQ(starts.load(), 2);
}

TEST(SnapshotProtocol, TheBudgetIsSplitBetweenTheBrowserAndTheHeadlessRenderer) {
  struct Case {
    const char* name;
    Duration budget;
    bool headlessSubscribed;  // otherwise the starter brings one up
    std::string browserTimeout;
    std::string headlessLine;  // the part of the headless attempt's log line
  };
  // The caps apply to each attempt separately: 200 ms is below both and is passed on twice, while
  // of 8 s the browser gets 500 ms and the headless renderer 2.5 s. In the last row the renderer
  // has to start, so its configured 30 s replaces what is left of the 2 s budget.
  const std::vector<Case> cases = {
      {"a short budget is given whole to both", 200ms, true, "timeout=200ms",
       "needed_browser=false headless_request=true timeout=200ms"},
      {"the browser gets at most 500 ms and the renderer at most 2.5 s", 8s, true, "timeout=500ms",
       "needed_browser=false headless_request=true timeout=2.5s"},
      {"a renderer that must start is waited for its own time-out", 2s, false, "timeout=500ms",
       "needed_browser=true headless_request=true timeout=30s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerEnv env;
    HeadlessStarter starter;
    starter.subscribeOnStart = true;
    env.Make({.HeadlessSnapshotTimeout = kLong, .OnBrowserNeeded = starter.Start(), .OnBrowserStopped = starter.Stop()});
    auto rt = CreateRuntime(env);
    starter.rt = rt;
    Renderer browser(rt, false, /*silent=*/true);
    std::unique_ptr<Renderer> headless;
    if (c.headlessSubscribed) headless = std::make_unique<Renderer>(rt, true);
    LogCapture log;

    EXPECT_TRUE(rt->RequestFreshSnapshot(c.budget));
    // One call spends two numbers, 1 for the browser's attempt and 2 for the headless one, and it
    // succeeds because the second attempt does.
    EXPECT_TRUE(log.Has("request_id=" + RequestID(rt, 1) + " purpose= fresh=false dispatched=true"));
    EXPECT_TRUE(log.Has("headless_request=false " + c.browserTimeout));
    EXPECT_TRUE(log.Has("request_id=" + RequestID(rt, 2) + " purpose= fresh=true"));
    EXPECT_TRUE(log.Has(c.headlessLine));
    EXPECT_EQ(starter.Starts(), c.headlessSubscribed ? 0 : 1);
  }
}

TEST(SnapshotProtocol, TheViewerWhoseScreenStartedTheRoundAnswersItUntilItLeaves) {
  ManagerEnv env;
  std::atomic<int> browserActive{0};
  env.Make({.OnBrowserActive = [&](const std::string&) { ++browserActive; }});
  auto rt = CreateRuntime(env);
  auto owner = std::make_unique<Renderer>(rt, false);
  // Joining already reports an active browser once. Waiting for that first count lets the 2 below
  // be put down to the input.
  ASSERT_TRUE(Eventually([&] { return browserActive == 1; }));

  // Enter with the browser's own screen: its viewer owns the round.
  InputBaseline baseline{"$ echo round", BufferSource("browser"), owner->Queue()};
  ASSERT_FALSE(rt->WriteInputWithSnapshotBaselineFrom("echo round\r", baseline, owner->Queue()));
  EXPECT_EQ(rt->CurrentRoundDebug()["previous_snapshot"], "$ echo round");
  EXPECT_TRUE(Eventually([&] { return browserActive == 2; }));

  Renderer other(rt, false);
  ASSERT_TRUE(rt->RequestFreshSnapshot(kLong));
  EXPECT_EQ(owner->Requests().size(), 1u);
  EXPECT_TRUE(other.Requests().empty());

  LogCapture log;
  owner->Leave();
  ASSERT_TRUE(rt->RequestFreshSnapshot(kLong));
  EXPECT_EQ(other.Requests().size(), 1u);
  EXPECT_TRUE(log.Has("snapshot round owner disconnected; allowing live renderer takeover session=" + rt->ID()));
}

TEST(SnapshotProtocol, ANewMenuOnScreenMakesARunningSessionWaitOnce) {
  ManagerEnv env;
  auto cards = std::make_shared<RecordingCards>();
  env.Make({.Cards = cards, .Runs = cards});
  auto rt = CreateRuntime(env);
  Renderer browser(rt, false);
  browser.SetScreen("Do you want to proceed?\n❯ 1. Yes\n  2. No\n\nEnter to confirm · Esc to cancel");
  ASSERT_FALSE(rt->WriteInput("x"));  // typing makes the session "running"
  ASSERT_EQ(rt->Snapshot().Status, SessionStatus::kRunning);

  ASSERT_TRUE(rt->RequestFreshSnapshot(kLong));
  EXPECT_EQ(rt->Snapshot().Status, SessionStatus::kWaiting);
  ASSERT_TRUE(cards->WaitInteractions(1));
  EXPECT_TRUE(Eventually([&] { return testing::roundkit::StoredSession(env, rt->ID()).Status == SessionStatus::kWaiting; }));
  EXPECT_TRUE(rt->ShouldQueueInputWhileRunning() == false);  // a shell session never queues

  // The same menu again is no news.
  const int64_t before = RuntimeSessionTestPeer::NotifyVersion(*rt);
  ASSERT_TRUE(rt->RequestFreshSnapshot(kLong));
  EXPECT_EQ(RuntimeSessionTestPeer::NotifyVersion(*rt), before);
  EXPECT_EQ(cards->Interactions(), (std::vector<int64_t>{before}));

  // A page's text rendering is no buffer capture: no menu is read from it.
  ASSERT_FALSE(rt->WriteInput("y"));
  // The screen text still holds the menu and only the source changes, so the status stays running
  // because of "browser:dom", not for lack of a menu.
  browser.SetSource("browser:dom");
  ASSERT_TRUE(rt->RequestFreshSnapshot(kLong));
  EXPECT_EQ(rt->Snapshot().Status, SessionStatus::kRunning);
}

// The menu a round's input answered is still on the screen until the agent
// redraws: the same text again is the round's own start, not a new question.
TEST(SnapshotProtocol, TheAnsweredMenuLeftOnScreenKeepsTheRoundRunning) {
  ManagerEnv env;
  auto cards = std::make_shared<RecordingCards>();
  // An hour is far beyond the run of the test, so neither wait can end and turn the status to
  // waiting; what changes it here is a snapshot.
  env.Make({.FastWaiting = std::chrono::hours(1),
            .ConservativeWaiting = std::chrono::hours(1),
            .Cards = cards,
            .Runs = cards});
  auto rt = CreateRuntime(env);
  Renderer browser(rt, false);
  const std::string menu = "Do you want to proceed?\n❯ 1. Yes\n  2. No\n\nEnter to confirm · Esc to cancel";
  browser.SetScreen(menu);
  ASSERT_FALSE(rt->WriteInput("x"));
  ASSERT_TRUE(rt->RequestFreshSnapshot(kLong));
  ASSERT_EQ(rt->Snapshot().Status, SessionStatus::kWaiting);

  ASSERT_FALSE(rt->WriteInput("2\r"));
  ASSERT_EQ(rt->Snapshot().Status, SessionStatus::kRunning);
  ASSERT_TRUE(rt->RequestFreshSnapshot(kLong));
  EXPECT_EQ(rt->Snapshot().Status, SessionStatus::kRunning) << "the answered menu is not offered again";

  // Another question on a changed screen is news.
  browser.SetScreen("Apply the patch?\n❯ 1. Yes\n  2. No\n\nEnter to confirm · Esc to cancel");
  ASSERT_TRUE(rt->RequestFreshSnapshot(kLong));
  EXPECT_EQ(rt->Snapshot().Status, SessionStatus::kWaiting);
}

// The viewer gives no answer, so both attempts run out: 1.2 s for one and 600 ms for the other,
// 1.8 s of budget in all. The id check at the end shows that no third attempt is made.
TEST(SnapshotProtocol, ABaselineIsAskedForTwiceWithinItsBudget) {
  ManagerEnv env;
  env.Make();
  auto rt = CreateRuntime(env);
  Renderer browser(rt, false, /*silent=*/true);
  LogCapture log;
  EXPECT_FALSE(rt->PrepareInputSnapshotBaselineFrom(browser.Queue()));
  EXPECT_TRUE(log.Has("request_id=" + RequestID(rt, 1) + " purpose=input_baseline fresh=false"));
  EXPECT_TRUE(log.Has("request_id=" + RequestID(rt, 2) + " purpose=input_baseline fresh=false"));
  EXPECT_TRUE(log.Has("headless_request=false timeout=1.2s"));
  EXPECT_TRUE(log.Has("headless_request=false timeout=600ms"));
  EXPECT_FALSE(log.Has(RequestID(rt, 3)));
}

// Closing ends the waiting request with false. The test still holds the session, so the late reply
// reaches it and is refused with a reason of its own, session_closed, rather than the one for
// stale replies.
TEST(SnapshotProtocol, RepliesToAnEndedSessionAreDropped) {
  ManagerEnv env;
  env.Make();
  auto rt = CreateRuntime(env);
  Renderer browser(rt, false, /*silent=*/true);
  auto fresh = AskAsync(rt);
  const std::string id = browser.WaitRequest().RequestID;
  rt->Close();
  EXPECT_FALSE(fresh.get());
  LogCapture log;
  browser.Answer(id, "gone", BufferSource("browser"));
  EXPECT_TRUE(log.Has("visible snapshot ignored session=" + rt->ID() + " source=" + BufferSource("browser") +
                      " request_id=" + id + " reason=session_closed len=4"));
}

}  // namespace
}  // namespace kivo::session
