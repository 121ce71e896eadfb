// Cards brought up to date on real sessions (bash on a pseudo-terminal, an
// in-process renderer answering snapshot requests, the real card engine):
// the origin every later record of a card carries, the refresh button, the
// controls refresh, the start-up card's refresh, and auto refresh on its loop.

#include <condition_variable>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "cards/screen_card_engine.h"
#include "cards/card_text.h"
#include "session/renderer_support.h"

namespace kivo::session {
namespace {

using namespace std::chrono_literals;
using namespace testing::roundkit;
using testing::Eventually;
using testing::ManagerEnv;

// Records every card handed over; a new card gets "om_<n>", a patch keeps
// its id. A hand-over can be held until released.
class CardRecorder : public WaitingNotifier {
 public:
  bool Available() const override { return true; }
  Result<WaitingNotificationResult> NotifyWaiting(const WaitingNotification& n) override {
    std::unique_lock<std::mutex> lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
    cards_.push_back(n);
    WaitingNotificationResult r;
    r.MessageID = n.MessageID.empty() ? "om_" + std::to_string(++created_) : n.MessageID;
    r.Updated = !n.MessageID.empty();
    r.CompletionTipSent = tipSent_;
    return r;
  }
  bool MarksRunning() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return marks_;
  }
  Error UpdateWaitingRunning(const WaitingNotification& n, bool running) override {
    std::lock_guard<std::mutex> lk(mu_);
    markers_.push_back(n);
    markers_.back().Running = running;
    return Error();
  }
  // Running markers are taken (and recorded) only once switched on.
  void TakeMarkers() {
    std::lock_guard<std::mutex> lk(mu_);
    marks_ = true;
  }
  // What the answers say of the card's completion tip.
  void AnswerTipSent(bool sent) {
    std::lock_guard<std::mutex> lk(mu_);
    tipSent_ = sent;
  }
  std::vector<WaitingNotification> Markers() {
    std::lock_guard<std::mutex> lk(mu_);
    return markers_;
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  int Arrived() {
    std::lock_guard<std::mutex> lk(mu_);
    return arrived_;
  }
  std::vector<WaitingNotification> Cards() {
    std::lock_guard<std::mutex> lk(mu_);
    return cards_;
  }
  WaitingNotification Last() {
    std::lock_guard<std::mutex> lk(mu_);
    return cards_.empty() ? WaitingNotification{} : cards_.back();
  }
  // The timer's patches: neither a refresh on request nor a waiting card;
  // with notOf, those of that session's cards are left out.
  size_t AutoPatches(const std::string& messageID, const std::string& notOf = "") {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const auto& c : cards_) {
      if (!notOf.empty() && c.SessionID == notOf) continue;
      if (c.MessageID == messageID && !c.SuppressUpdateTip && c.SnapshotSource.empty()) ++n;
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool marks_ = false;
  bool tipSent_ = false;
  int arrived_ = 0;
  int created_ = 0;
  std::vector<WaitingNotification> cards_;
  std::vector<WaitingNotification> markers_;
};

class RegistryRecorder final : public MessageRegistry {
 public:
  void RememberChat(const std::string&, const std::string&) override {}
  void Remember(const std::string& sessionID, const std::vector<std::string>& messageIDs) override {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& id : messageIDs) remembered_.insert(id + "=" + sessionID);
  }
  bool IsBotInput(const std::string&) const override { return false; }
  bool Has(const std::string& entry) {
    std::lock_guard<std::mutex> lk(mu_);
    return remembered_.count(entry) > 0;
  }

 private:
  std::mutex mu_;
  std::set<std::string> remembered_;
};

struct RefreshSession {
  ManagerEnv env;
  std::shared_ptr<CardRecorder> notifier = std::make_shared<CardRecorder>();
  std::shared_ptr<RegistryRecorder> registry = std::make_shared<RegistryRecorder>();
  std::shared_ptr<RuntimeSession> rt;

  explicit RefreshSession(std::chrono::nanoseconds autoRefresh = 1h, std::chrono::nanoseconds waiting = 1h) {
    cards::CardTiming timing;
    timing.notReadyRetry = 20ms;
    timing.pause = [](std::chrono::nanoseconds) {};
    ManagerOptions options = {.FastWaiting = waiting, .ConservativeWaiting = waiting,
                              .Cards = cards::NewScreenCardEngine(timing)};
    options.Agents = std::make_shared<RecognisingAgents>();
    options.IsolatedMessageRegistry = registry;
    options.AutoRefreshInterval = autoRefresh;
    env.Make(options);
    env.manager->SetNotifier(notifier);
    rt = CreateRuntime(env);
    EXPECT_FALSE(env.manager->UpdateNotifyOnWaiting(Context::Background(), rt->ID(), true).err);
  }

  // The round's running card, the session's current card.
  void StartRound(Renderer& renderer, const std::string& command) {
    renderer.SetScreen("$ ");
    ASSERT_TRUE(rt->RequestFreshSnapshot(10s));
    ASSERT_FALSE(rt->WriteInput(command + "\r"));
    rt->NotifyInputRunning();
    ASSERT_TRUE(Eventually([&] { return RuntimeSessionTestPeer::Card(*rt).messageID == "om_1"; }));
  }
  size_t Sent() { return notifier->Cards().size(); }
};

// Counts auto-refresh intervals for a check that nothing was patched: a
// second session of the manager runs a round with auto refresh on. Its loop
// ticks on the same interval as the session's under test, started after it,
// and patches its own card every tick, so its patches show how many
// intervals the other loop has had to do something.
class IntervalWitness {
 public:
  explicit IntervalWitness(RefreshSession& s) : s_(s), rt_(CreateRuntime(s.env, "witness")), renderer_(rt_, true) {}
  ~IntervalWitness() {
    if (on_) (void)rt_->ToggleAutoRefresh("");
  }
  const std::string& ID() const { return rt_->ID(); }

  // Starts the witness's loop and returns once it has patched n times.
  void Pass(size_t n) {
    // Its round never goes quiet by the clock, however soon the other's did.
    s_.env.manager->SetWaitingTransitionDelays(std::chrono::hours(1), std::chrono::hours(1));
    ASSERT_FALSE(s_.env.manager->UpdateNotifyOnWaiting(Context::Background(), rt_->ID(), true).err);
    renderer_.SetScreen("$ ");
    ASSERT_TRUE(rt_->RequestFreshSnapshot(10s));
    ASSERT_FALSE(rt_->WriteInput("echo witness\r"));
    rt_->NotifyInputRunning();
    ASSERT_TRUE(Eventually([&] { return !RuntimeSessionTestPeer::Card(*rt_).messageID.empty(); }));
    const std::string card = RuntimeSessionTestPeer::Card(*rt_).messageID;
    auto on = rt_->ToggleAutoRefresh(card);
    ASSERT_TRUE(on.ok() && *on);
    on_ = true;
    ASSERT_TRUE(Eventually([&] { return s_.notifier->AutoPatches(card) >= n; }))
        << s_.notifier->AutoPatches(card) << " patches of " << card;
  }
  // Whether a log line of an auto refresh names another session than the witness.
  bool OthersLogged(const std::string& logs) const {
    std::istringstream in(logs);
    for (std::string line; std::getline(in, line);) {
      if (line.find("source=auto_refresh") == std::string::npos) continue;
      if ((line + " ").find("session=" + rt_->ID() + " ") == std::string::npos) return true;
    }
    return false;
  }

 private:
  RefreshSession& s_;
  std::shared_ptr<RuntimeSession> rt_;
  Renderer renderer_;
  bool on_ = false;
};

// ----- a card's origin -----

// A card's later records (its running markers, a refresh) carry where the
// card was posted and whom it mentions as it was created, and the tip the
// notifier answered sent, though the session has moved on to another asker:
// a notifier that kept nothing of the card gets them complete. A card the
// session holds no origin of (one set from outside, as after a restart) says so.
TEST(CardOrigins, EveryLaterRecordOfACardCarriesTheOriginItWasCreatedWith) {
  RefreshSession s;
  s.notifier->TakeMarkers();
  s.notifier->AnswerTipSent(true);
  Renderer renderer(s.rt, true);
  renderer.SetScreen("$ ");
  ASSERT_TRUE(s.rt->RequestFreshSnapshot(10s));
  s.rt->CreateNewRunningNotification(" ou_asker ", "om_in");
  ASSERT_TRUE(Eventually([&] { return RuntimeSessionTestPeer::Card(*s.rt).messageID == "om_1"; }));
  const WaitingNotification created = s.notifier->Last();
  ASSERT_TRUE(created.MessageID.empty());
  EXPECT_EQ(created.InputMessageID, "om_in");
  EXPECT_EQ(created.MentionOpenID, "ou_asker");
  EXPECT_FALSE(created.CompletionTipSent);

  // Later answers no longer say the tip went out: what one answer said stays.
  s.notifier->AnswerTipSent(false);
  s.rt->SetNotificationMentionOpenID("ou_later");
  s.rt->UpdateCurrentNotificationRunning(false);
  s.rt->UpdateCurrentNotificationRunning(true);
  ASSERT_FALSE(s.rt->RefreshNotificationControls("om_1", 0));
  ASSERT_FALSE(s.rt->RefreshNotificationControls("om_1", 0));

  std::vector<WaitingNotification> later = s.notifier->Markers();
  ASSERT_EQ(later.size(), 2u) << "a waiting marker, then a running one";
  EXPECT_FALSE(later[0].Running);
  EXPECT_TRUE(later[1].Running);
  const std::vector<WaitingNotification> cards = s.notifier->Cards();
  ASSERT_EQ(cards.size(), 3u);
  later.insert(later.end(), cards.begin() + 1, cards.end());
  for (size_t i = 0; i < later.size(); ++i) {
    SCOPED_TRACE(i);
    const WaitingNotification& n = later[i];
    EXPECT_EQ(n.MessageID, "om_1");
    EXPECT_EQ(n.InputMessageID, "om_in");
    EXPECT_EQ(n.MentionOpenID, "ou_asker");
    EXPECT_EQ(n.TopicRootID, created.TopicRootID);
    EXPECT_FALSE(n.BotInput);
    EXPECT_TRUE(n.CompletionTipSent);
    EXPECT_FALSE(n.OriginForgotten);
  }

  RuntimeSessionTestPeer::SetCurrentCard(*s.rt, "om_7", "an earlier reply", false);
  ASSERT_FALSE(s.rt->RefreshNotificationControls("om_7", 0));
  const WaitingNotification forgotten = s.notifier->Last();
  EXPECT_EQ(forgotten.MessageID, "om_7");
  EXPECT_TRUE(forgotten.OriginForgotten);
  EXPECT_FALSE(forgotten.CompletionTipSent);
}

// ----- a refresh on request -----

TEST(CardRefresh, ARefreshOnRequestPatchesTheCardWithTheScreenAndItsUpdateNumber) {
  RefreshSession s;
  Renderer renderer(s.rt, true);
  s.StartRound(renderer, "echo refresh-me");
  renderer.SetScreen("$ echo refresh-me\nrefresh-me\n$ ");

  struct Case {
    const char* name;
    std::string messageID;
    int64_t updateNo;
    int64_t expectedUpdateNo;
  };
  // The card action's number replaces the card's own; without one the
  // card's current number stays.
  const std::vector<Case> cases = {
      {"the last card, its own number", "", 0, 0},
      {"the card named, the action's number", "om_1", 7, 7},
      {"padded id, no number: the number taken before", " om_1 ", 0, 7},
      {"a number below 1 does not count", "om_1", -3, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = s.Sent();
    Error err = s.rt->RefreshNotificationMessage(c.messageID, c.updateNo);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(s.Sent(), before + 1);
    const WaitingNotification card = s.notifier->Last();
    EXPECT_EQ(card.MessageID, "om_1");
    EXPECT_EQ(card.UpdateNo, c.expectedUpdateNo);
    EXPECT_NE(card.Content.find("refresh-me"), std::string::npos) << card.Content;
    EXPECT_TRUE(card.SuppressUpdateTip);
    EXPECT_TRUE(card.Running);  // the shell has not gone quiet yet
    EXPECT_FALSE(card.Startup);
    EXPECT_EQ(RuntimeSessionTestPeer::Card(*s.rt).content, card.Content);
    EXPECT_EQ(RuntimeSessionTestPeer::AutoRefresh(*s.rt).updateNo, c.expectedUpdateNo);
  }
  EXPECT_TRUE(s.registry->Has("om_1=" + s.rt->ID()));
}

TEST(CardRefresh, TheScreenLeavesForTheChatWithoutAddressesOrTheSessionsToken) {
  RefreshSession s;
  Renderer renderer(s.rt, true);
  s.StartRound(renderer, "echo mail-me");
  const std::string token = s.rt->Snapshot().RecoveryKey;
  ASSERT_FALSE(token.empty());
  struct Case {
    const char* name;
    std::string screen;
    std::string shows;
    std::string never;
  };
  const std::vector<Case> cases = {
      {"an address", "$ echo mail-me\nmail-me to dev@example.com\n$ ", "[email]", "dev@example.com"},
      {"the token", "$ echo mail-me\nmail-me " + token + "\n$ ", "正在执行中，请稍等。", token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renderer.SetScreen(c.screen);
    ASSERT_FALSE(s.rt->RefreshNotificationMessage("om_1"));
    const std::string content = s.notifier->Last().Content;
    EXPECT_NE(content.find(c.shows), std::string::npos) << content;
    EXPECT_EQ(content.find(c.never), std::string::npos) << content;
  }
}

TEST(CardRefresh, RefreshesThatCannotGoOutSayWhy) {
  struct Case {
    const char* name;
    std::function<void(RefreshSession&)> arrange;
    std::string messageID;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no card sent yet", [](RefreshSession&) {}, "", "notification message is not available"},
      {"a frozen card",
       [](RefreshSession& s) { RuntimeSessionTestPeer::SetCards(*s.rt, "om_2", {"om_1"}); }, "om_1",
       "notification message is frozen"},
      {"notifications off",
       [](RefreshSession& s) {
         RuntimeSessionTestPeer::SetCurrentCard(*s.rt, "om_1", "text", false);
         ASSERT_FALSE(s.env.manager->UpdateNotifyOnWaiting(Context::Background(), s.rt->ID(), false).err);
       },
       "", "notification is not enabled"},
      {"no notifier",
       [](RefreshSession& s) {
         RuntimeSessionTestPeer::SetCurrentCard(*s.rt, "om_1", "text", false);
         s.env.manager->SetNotifier(nullptr);
       },
       "om_1", "lark notifier is not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshSession s;
    Renderer renderer(s.rt, true);
    c.arrange(s);
    for (auto refresh : {&RuntimeSession::RefreshNotificationMessage, &RuntimeSession::RefreshNotificationControls,
                         &RuntimeSession::AutoRefreshNotificationMessage}) {
      Error err = ((*s.rt).*refresh)(c.messageID, 0);
      EXPECT_EQ(err.message(), c.error);
    }
    EXPECT_EQ(s.Sent(), 0u);
  }
}

TEST(CardRefresh, OnlyAFrozenCardRefusesTheRefreshButton) {
  RefreshSession s;
  RuntimeSessionTestPeer::SetCards(*s.rt, "om_2", {"om_1"});
  EXPECT_EQ(s.rt->ValidateNotificationRefresh(" om_1 ").message(), "notification message is disabled");
  EXPECT_FALSE(s.rt->ValidateNotificationRefresh("om_2"));
  EXPECT_FALSE(s.rt->ValidateNotificationRefresh(""));
}

TEST(CardRefresh, AControlsRefreshKeepsTheCardsTextAndNeverReadsTheScreen) {
  struct Case {
    const char* name;
    Error (RuntimeSession::*refresh)(const std::string&, int64_t);
    std::string lastContent;
    std::string messageID;
    int64_t updateNo;
    std::string content;
    int64_t expectedUpdateNo;
  };
  const std::vector<Case> cases = {
      {"blank text shows the running placeholder", &RuntimeSession::RefreshNotificationControls, "  ", "", 0,
       "正在执行中，请稍等。", 0},
      {"the text kept", &RuntimeSession::RefreshNotificationControls, "the earlier reply", "om_5", 4,
       "the earlier reply", 4},
      {"the second name: blank", &RuntimeSession::RefreshNotificationControlsPreservingContent, "", "om_5", 0,
       "正在执行中，请稍等。", 0},
      {"the second name: kept", &RuntimeSession::RefreshNotificationControlsPreservingContent, "the earlier reply",
       "", 4, "the earlier reply", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshSession s;
    Renderer renderer(s.rt, true);
    renderer.SetScreen("$ echo something else\nsomething else\n$ ");
    RuntimeSessionTestPeer::SetCurrentCard(*s.rt, "om_5", c.lastContent, false);
    Error err = ((*s.rt).*c.refresh)(c.messageID, c.updateNo);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(s.Sent(), 1u);
    const WaitingNotification card = s.notifier->Last();
    EXPECT_EQ(card.MessageID, "om_5");
    EXPECT_EQ(card.Content, c.content);
    EXPECT_EQ(card.UpdateNo, c.expectedUpdateNo);
    EXPECT_TRUE(card.SuppressUpdateTip);
    EXPECT_TRUE(renderer.Requests().empty());
  }
}

TEST(CardRefresh, TheStartupCardIsRefreshedFromTheScreenUntilTheAgentHasStarted) {
  RefreshSession s;
  Renderer renderer(s.rt, true);
  renderer.SetScreen("booting the agent\nloading plugins 3/7");
  RuntimeSessionTestPeer::SetStartupPhase(*s.rt, cards::StartupCardPhase::kAgentStarting);
  ASSERT_EQ(s.rt->BeginStartupNotification("ou_dev"), "om_1");

  for (int64_t expected : {1, 2}) {
    SCOPED_TRACE(expected);
    Error err = s.rt->RefreshNotificationMessage("om_1");
    ASSERT_FALSE(err) << err.message();
    const WaitingNotification card = s.notifier->Last();
    EXPECT_EQ(card.MessageID, "om_1");
    EXPECT_EQ(card.SnapshotSource, "startup:refresh");
    EXPECT_TRUE(card.Startup);
    EXPECT_TRUE(card.StartupInputEnabled);
    EXPECT_TRUE(card.SuppressUpdateTip);
    EXPECT_EQ(card.MentionOpenID, "ou_dev");
    EXPECT_EQ(card.UpdateNo, expected);  // the next number each time
    EXPECT_NE(card.Content.find("loading plugins 3/7"), std::string::npos) << card.Content;
  }
  const RuntimeEvent request = renderer.WaitRequest(renderer.Requests().size());
  EXPECT_EQ(request.Purpose, "startup_refresh");

  // The controls refresh of a start-up card sends its text without the screen.
  renderer.SetScreen("something newer");
  const size_t requests = renderer.Requests().size();
  ASSERT_FALSE(s.rt->RefreshNotificationControls("om_1"));
  EXPECT_TRUE(s.notifier->Last().Startup);
  EXPECT_NE(s.notifier->Last().Content.find("loading plugins 3/7"), std::string::npos);
  EXPECT_EQ(s.notifier->Last().UpdateNo, 3);
  EXPECT_EQ(renderer.Requests().size(), requests);

  // Once the card says the agent has started, a refresh is the round's.
  s.rt->CompleteStartupNotification();
  ASSERT_FALSE(s.rt->RefreshNotificationMessage("om_1"));
  const WaitingNotification round = s.notifier->Last();
  EXPECT_EQ(round.MessageID, "om_1");
  EXPECT_FALSE(round.Startup);
  EXPECT_TRUE(round.SnapshotSource.empty());
}

TEST(CardRefresh, AnOvertakenPatchLeavesTheCardStateToTheLaterOne) {
  RefreshSession s;
  Renderer renderer(s.rt, true);
  RuntimeSessionTestPeer::SetCurrentCard(*s.rt, "om_5", "first text", false);
  s.notifier->Hold(true);
  std::thread slow([&] { EXPECT_FALSE(s.rt->RefreshNotificationControls("om_5")); });
  ASSERT_TRUE(Eventually([&] { return s.notifier->Arrived() == 1; }));
  // A later change of the card (a running marker, a new round's card) while
  // the hand-over is on its way.
  const int64_t patched = RuntimeSessionTestPeer::Card(*s.rt).patchVersion;
  RuntimeSessionTestPeer::SetCurrentCard(*s.rt, "om_6", "newer text", true);
  RuntimeSessionTestPeer::BumpPatchVersion(*s.rt);
  s.notifier->Hold(false);
  slow.join();
  const auto card = RuntimeSessionTestPeer::Card(*s.rt);
  EXPECT_GT(card.patchVersion, patched);
  EXPECT_EQ(card.messageID, "om_6");
  EXPECT_EQ(card.content, "newer text");
  EXPECT_TRUE(card.running);
}

// An engine whose round text is whatever the test says, taken as it is; it
// starts no card runs of its own.
class PickedTextEngine final : public cards::CardEngine, public CardRuns {
 public:
  explicit PickedTextEngine(std::string picked) : picked_(std::move(picked)) {}
  std::string PickNotifyContent(const cards::RoundScreen&) override { return picked_; }
  std::string PickRawNotifyContent(const cards::RoundScreen&) override { return picked_; }
  std::string PickHookAssistantContent(std::string_view message) override { return std::string(message); }
  std::string CleanNotifyContentForAgent(std::string_view text, SessionMode, std::string_view) override {
    return std::string(text);
  }
  bool NeedsConservativeDelay(const cards::RoundScreen&) override { return false; }
  std::string SelectNotifyBody(const cards::RoundScreen&) override { return picked_; }
  void NotifyIfStillWaiting(const std::shared_ptr<RuntimeSession>&, int64_t, bool, bool) override {}
  void NotifyIfStillWaitingForInteraction(const std::shared_ptr<RuntimeSession>&, int64_t) override {}
  void UpdateNotificationRunning(const std::shared_ptr<RuntimeSession>&, bool) override {}
  void UpdateDisabledNotification(const std::shared_ptr<RuntimeSession>&, const WaitingNotification&) override {}

 private:
  const std::string picked_;
};

// The screen's text must answer the round's input: a text without a reply
// row is refused, unless the refresh was asked for (or the session runs) and
// the text shows the agent still at work. The picked text is the engine's
// (a stand-in here), the rule the session's.
TEST(CardRefresh, ARoundTextWithoutAReplyIsRefusedUnlessItShowsWorkGoingOn) {
  struct Case {
    const char* name;
    std::string picked;
    bool manual;
    bool running;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a reply, timer, waiting", "quiet", false, false, false},
      {"only the echo, timer, waiting", "$ echo quiet", false, false, true},
      {"only the echo, on request", "$ echo quiet", true, false, true},
      {"only the echo, timer, running", "$ echo quiet", false, true, true},
      {"a status line, timer, waiting", "Working (3s • esc to interrupt)", false, false, true},
      {"a status line, on request", "Working (3s • esc to interrupt)", true, false, false},
      {"a status line, timer, running", "Working (3s • esc to interrupt)", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerEnv env;
    auto engine = std::make_shared<PickedTextEngine>(c.picked);
    const auto waiting = c.running ? std::chrono::nanoseconds(1h) : std::chrono::nanoseconds(50ms);
    ManagerOptions options = {
        .FastWaiting = waiting, .ConservativeWaiting = waiting, .Cards = engine, .Runs = engine};
    options.IsolatedMessageRegistry = std::make_shared<RegistryRecorder>();
    env.Make(options);
    auto notifier = std::make_shared<CardRecorder>();
    env.manager->SetNotifier(notifier);
    auto rt = CreateRuntime(env);
    ASSERT_FALSE(env.manager->UpdateNotifyOnWaiting(Context::Background(), rt->ID(), true).err);
    Renderer renderer(rt, true);
    renderer.SetScreen("$ ");
    ASSERT_TRUE(rt->RequestFreshSnapshot(10s));
    ASSERT_FALSE(rt->WriteInput("echo quiet\r"));
    const SessionStatus status = c.running ? SessionStatus::kRunning : SessionStatus::kWaiting;
    ASSERT_TRUE(Eventually([&] { return rt->Snapshot().Status == status; }));
    renderer.SetScreen("$ echo quiet\n");
    RuntimeSessionTestPeer::SetCurrentCard(*rt, "om_1", "earlier", false);

    Error err = c.manual ? rt->RefreshNotificationMessage("om_1") : rt->AutoRefreshNotificationMessage("om_1");
    if (c.refused) {
      EXPECT_EQ(err.message(), "current round has no reply content");
      EXPECT_TRUE(notifier->Cards().empty());
      EXPECT_EQ(RuntimeSessionTestPeer::Card(*rt).content, "earlier");  // a failed refresh changes nothing
    } else {
      ASSERT_FALSE(err) << err.message();
      ASSERT_EQ(notifier->Cards().size(), 1u);
      EXPECT_EQ(notifier->Last().Content, c.picked);
      EXPECT_EQ(notifier->Last().Running, c.running);
    }
  }
}

// ----- auto refresh -----

TEST(AutoRefresh, TheSwitchTurnsOnForACardAndOffWhateverTheCard) {
  RefreshSession s;
  struct Step {
    const char* name;
    std::string messageID;
    bool enabled;
    std::string bound;
  };
  RuntimeSessionTestPeer::SetCurrentCard(*s.rt, "om_1", "text", false);
  const std::vector<Step> steps = {
      {"on for the last card", "", true, "om_1"},
      {"off, though another card is named", "om_9", false, ""},
      {"on for the named card", " om_9 ", true, "om_9"},
      {"off again", "om_1", false, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto got = s.rt->ToggleAutoRefresh(step.messageID);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, step.enabled);
    const auto state = RuntimeSessionTestPeer::AutoRefresh(*s.rt);
    EXPECT_EQ(state.enabled, step.enabled);
    EXPECT_EQ(state.messageID, step.bound);
    EXPECT_EQ(state.loopSignal, step.enabled);
  }

  struct Refusal {
    const char* name;
    std::function<void(RefreshSession&)> arrange;
    std::string messageID;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"no card", [](RefreshSession&) {}, "", "notification message is not available"},
      {"a frozen card", [](RefreshSession& s) { RuntimeSessionTestPeer::SetCards(*s.rt, "", {"om_1"}); }, "om_1",
       "notification message is frozen"},
      {"notifications off",
       [](RefreshSession& s) {
         ASSERT_FALSE(s.env.manager->UpdateNotifyOnWaiting(Context::Background(), s.rt->ID(), false).err);
       },
       "om_1", "notification is not enabled"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    RefreshSession fresh;
    r.arrange(fresh);
    auto got = fresh.rt->ToggleAutoRefresh(r.messageID);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), r.error);
    EXPECT_FALSE(RuntimeSessionTestPeer::AutoRefresh(*fresh.rt).enabled);
  }
}

TEST(AutoRefresh, TheLoopPatchesTheCardWhileTheSessionRuns) {
  RefreshSession s(10ms);
  Renderer renderer(s.rt, true);
  s.StartRound(renderer, "echo auto-refreshed");
  renderer.SetScreen("$ echo auto-refreshed\nauto-refreshed\n$ ");
  auto on = s.rt->ToggleAutoRefresh("om_1");
  ASSERT_TRUE(on.ok() && *on);
  ASSERT_TRUE(Eventually([&] { return s.notifier->AutoPatches("om_1") >= 3; }));
  for (const auto& card : s.notifier->Cards()) {
    if (card.MessageID != "om_1" || card.SuppressUpdateTip) continue;
    EXPECT_TRUE(card.Running);
    EXPECT_TRUE(card.AutoRefreshEnabled);
    EXPECT_NE(card.Content.find("auto-refreshed"), std::string::npos) << card.Content;
  }
  // Switched off, the loop ends: its signal is gone and a switch on starts a new one.
  auto off = s.rt->ToggleAutoRefresh("");
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(*off);
  EXPECT_FALSE(RuntimeSessionTestPeer::AutoRefresh(*s.rt).loopSignal);
}

TEST(AutoRefresh, NothingIsPatchedWhileTheSessionWaitsOrForAnAgent) {
  struct Case {
    const char* name;
    std::string agentLine;  // recorded as the session's agent
    bool typeInput;         // the session runs a round
  };
  const std::vector<Case> cases = {
      {"a shell that waits", "", false},
      {"an agent's round", "claude", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshSession s(5ms, c.typeInput ? std::chrono::nanoseconds(1h) : std::chrono::nanoseconds(50ms));
    Renderer renderer(s.rt, true);
    if (!c.agentLine.empty()) s.rt->RecordShellCommandForRecovery(c.agentLine);
    if (c.typeInput) {
      s.StartRound(renderer, "do the work");
      ASSERT_EQ(s.rt->Snapshot().Status, SessionStatus::kRunning);
    } else {
      ASSERT_TRUE(Eventually([&] { return s.rt->Snapshot().Status == SessionStatus::kWaiting; }));
      RuntimeSessionTestPeer::SetCurrentCard(*s.rt, "om_1", "text", false);
    }
    LogCapture logs;
    IntervalWitness witness(s);
    auto on = s.rt->ToggleAutoRefresh("om_1");
    ASSERT_TRUE(on.ok() && *on);
    // Many intervals go by: the loop keeps ticking but patches nothing.
    ASSERT_NO_FATAL_FAILURE(witness.Pass(20));
    EXPECT_EQ(s.notifier->AutoPatches("om_1", witness.ID()), 0u);
    EXPECT_FALSE(witness.OthersLogged(logs.Text())) << logs.Text();
    EXPECT_TRUE(RuntimeSessionTestPeer::AutoRefresh(*s.rt).loopSignal);
  }
}

TEST(AutoRefresh, AManualRefreshIsFollowedByOneAutoRefreshInAnyLiveStatus) {
  RefreshSession s(30ms, 50ms);
  Renderer renderer(s.rt, true);
  renderer.SetScreen("$ echo later\nlater\n$ ");
  ASSERT_TRUE(Eventually([&] { return s.rt->Snapshot().Status == SessionStatus::kWaiting; }));
  RuntimeSessionTestPeer::SetCurrentCard(*s.rt, "om_3", "text", false);
  auto on = s.rt->ToggleAutoRefresh("om_3");
  ASSERT_TRUE(on.ok() && *on);
  ASSERT_FALSE(s.rt->RefreshNotificationMessage("om_3"));
  // The loop does not patch a waiting session; the delayed refresh does.
  ASSERT_TRUE(Eventually([&] { return s.notifier->AutoPatches("om_3") >= 1; }));
  EXPECT_FALSE(s.notifier->Last().Running);
}

TEST(AutoRefresh, TheLoopEndsWithTheSession) {
  LogCapture logs;
  {
    RefreshSession s(5ms);
    Renderer renderer(s.rt, true);
    s.StartRound(renderer, "echo until-the-end");
    ASSERT_TRUE(s.rt->ToggleAutoRefresh("om_1").ok());
    ASSERT_TRUE(Eventually([&] { return s.notifier->AutoPatches("om_1") >= 1; }));
    ASSERT_FALSE(s.env.manager->DeleteSession(Context::Background(), s.rt->ID()));
    ASSERT_TRUE(Eventually([&] { return !RuntimeSessionTestPeer::AutoRefresh(*s.rt).enabled; }));
    EXPECT_FALSE(RuntimeSessionTestPeer::AutoRefresh(*s.rt).loopSignal);
    EXPECT_TRUE(s.rt->Closed());
  }
  // The runtime was destroyed with the fixture and its loop joined: nothing
  // of it refreshes any more.
  const std::string after = logs.Text();
  EXPECT_EQ(after.find("lark card auto refresh failed"), std::string::npos) << after;
}

}  // namespace
}  // namespace kivo::session
