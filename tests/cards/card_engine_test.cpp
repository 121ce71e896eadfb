// The card engine driving real sessions on pseudo-terminals: which card goes
// out when a round ends (or why none does), the decoration and hand-over of
// a card, the start-up and running cards, markers and disabled cards.

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "cards/card_retry_policy.h"
#include "cards/launch_guard.h"
#include "common/shell_quote.h"
#include "cards/screen_card_engine.h"
#include "session/agent_option_match.h"
#include "cards/card_text.h"
#include "session/renderer_support.h"

namespace kivo::session {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ManagerEnv;
using testing::roundkit::BufferSource;
using testing::roundkit::CreateRuntime;
using testing::roundkit::LogCapture;
using testing::roundkit::RecognisingAgents;
using testing::roundkit::Renderer;

// A notifier that records every hand-over. It can fail a number of times
// first, and can hold a hand-over until released.
class RecordingNotifier : public WaitingNotifier {
 public:
  bool Available() const override { return true; }
  // Each call is counted before the hold and the failure check, so Attempts() also sees a
  // hand-over that is still held or that fails. The order is count, wait until not held, fail
  // while failures are left, and record last, so Cards() lists successes alone. After FailNext(2),
  // attempts 1 and 2 return errors and attempt 3 is recorded.
  Result<WaitingNotificationResult> NotifyWaiting(const WaitingNotification& n) override {
    std::unique_lock<std::mutex> lk(mu_);
    ++attempts_;
    cv_.notify_all();
    // The wait gives up mu_ while it blocks, so the test thread can still call Attempts() or
    // Hold(false) during a held hand-over.
    cv_.wait(lk, [&] { return !hold_; });
    if (failures_ > 0) {
      --failures_;
      // The number is the running attempt count, which lets a test tell which try an error came
      // from: "platform down 3" is the error of the third try, "platform down 1" that of the
      // first.
      Error down = Error::New("platform down " + std::to_string(attempts_));
      return repeatedBelow_ ? cards::RepeatedBelow(down) : down;
    }
    cards_.push_back(n);
    WaitingNotificationResult r;
    // An empty id asks for a new card and gets om_1, om_2 and so on, counted per notifier; a given
    // id is an update in place and comes back unchanged. Updates do not advance created_, so the
    // tests can name the first created card om_1.
    if (n.MessageID.empty()) {
      r.MessageID = "om_" + std::to_string(++created_);
    } else {
      r.MessageID = n.MessageID;
      r.Updated = true;
    }
    cv_.notify_all();
    return r;
  }
  bool MarksRunning() const override { return true; }
  // Markers go to a list of their own, so a test can tell a marker from a full card write. Hold()
  // and FailNext() have no effect on this path, and a marker does not count as an attempt.
  Error UpdateWaitingRunning(const WaitingNotification& n, bool running) override {
    std::lock_guard<std::mutex> lk(mu_);
    markers_.push_back({n, running});
    cv_.notify_all();
    return Error();
  }

  // The failures marked as repeated by the notifier's own layers, or not.
  void FailNext(int n, bool repeatedBelow = false) {
    std::lock_guard<std::mutex> lk(mu_);
    // This replaces what is left of an earlier count; it does not add to it.
    failures_ = n;
    repeatedBelow_ = repeatedBelow;
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = hold;
    // Without this wake-up a hand-over sleeping in NotifyWaiting would not look at hold_ again
    // after Hold(false).
    cv_.notify_all();
  }
  int Attempts() {
    std::lock_guard<std::mutex> lk(mu_);
    return attempts_;
  }
  std::vector<WaitingNotification> Cards() {
    std::lock_guard<std::mutex> lk(mu_);
    // The caller gets a copy made under the lock, because a hand-over on another thread may append
    // while the test reads.
    return cards_;
  }
  std::vector<std::pair<WaitingNotification, bool>> Markers() {
    std::lock_guard<std::mutex> lk(mu_);
    return markers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int failures_ = 0;
  bool repeatedBelow_ = false;
  // Counts successes and failures alike, and is never reset, so a total covers the whole life of
  // the notifier.
  int attempts_ = 0;
  int created_ = 0;
  bool hold_ = false;
  std::vector<WaitingNotification> cards_;
  std::vector<std::pair<WaitingNotification, bool>> markers_;
};

// A notifier that cannot switch running markers.
class PlainNotifier final : public WaitingNotifier {
 public:
  // MarksRunning() and UpdateWaitingRunning() stay as the base class has them, unlike in
  // RecordingNotifier; the marker test for this class expects the session to log the notifier as
  // unsupported.
  bool Available() const override { return true; }
  Result<WaitingNotificationResult> NotifyWaiting(const WaitingNotification&) override {
    return WaitingNotificationResult{"om_plain", "", "", false};
  }
};

// Knows a single bot input, om_bot, which the decoration test uses to get a card for a bot's
// message. Each remembered card is kept as text, message id first: om_1 for session S becomes
// "om_1=S".
class BotInputRegistry final : public MessageRegistry {
 public:
  void RememberChat(const std::string&, const std::string&) override {}
  void Remember(const std::string& sessionID, const std::vector<std::string>& messageIDs) override {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& id : messageIDs) remembered.push_back(id + "=" + sessionID);
  }
  bool IsBotInput(const std::string& messageID) const override { return messageID == "om_bot"; }
  std::vector<std::string> Remembered() {
    std::lock_guard<std::mutex> lk(mu_);
    return remembered;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> remembered;
};

// Pauses are recorded instead of slept; retries come quickly.
struct PauseLog {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> pauses;
  void Add(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lk(mu);
    pauses.push_back(d);
  }
  // Empties the log while handing it out, so the next look starts from nothing. Count() leaves the
  // log as it is.
  std::vector<std::chrono::nanoseconds> Take() {
    std::lock_guard<std::mutex> lk(mu);
    auto out = pauses;
    pauses.clear();
    return out;
  }
  // Compares exact durations: a 120 ms retry pause does not count towards the 100 ms pauses the
  // screen tests look for.
  size_t Count(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lk(mu);
    return static_cast<size_t>(std::count(pauses.begin(), pauses.end(), d));
  }
};

// One session with a recording notifier, registry and pause log behind it. The manager environment
// is declared first and so destroyed last, after the fixture has let go of its own references to
// the session and the helpers.
struct CardSession {
  ManagerEnv env;
  std::shared_ptr<PauseLog> pauses = std::make_shared<PauseLog>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<BotInputRegistry> registry = std::make_shared<BotInputRegistry>();
  std::shared_ptr<RuntimeSession> rt;

  // With the default waiting time of one hour, silence is not expected to send a card within a
  // test, so what goes out comes from a hook, a menu or a direct call. The shell tests pass 150 ms
  // instead. An empty agentLine leaves the session a plain shell.
  explicit CardSession(const std::string& agentLine = "", std::chrono::nanoseconds waiting = 1h,
                       std::shared_ptr<WaitingNotifier> withNotifier = nullptr, bool notify = true) {
    cards::CardTiming timing;
    timing.notReadyRetry = 20ms;
    // The length of this list bounds the resends. Three entries give one hand-over and three
    // resends of three tries each, the 12 attempts that the test of a lost card counts.
    timing.resendDelays = {10ms, 10ms, 10ms};
    // The callback returns at once, so the 120 ms and 240 ms pauses between tries cost no time. It
    // holds its own reference to the log, which therefore stays valid for as long as the engine
    // keeps the callback.
    timing.pause = [p = pauses](std::chrono::nanoseconds d) { p->Add(d); };
    ManagerOptions options = {.FastWaiting = waiting, .ConservativeWaiting = waiting,
                              .Cards = cards::NewScreenCardEngine(timing)};
    options.Agents = std::make_shared<RecognisingAgents>();
    options.IsolatedMessageRegistry = registry;
    env.Make(options);
    // When a test passes its own notifier, the recording one is not connected and its lists stay
    // empty.
    env.manager->SetNotifier(withNotifier ? withNotifier : notifier);
    rt = CreateRuntime(env);
    if (notify) {
      // EXPECT is used here because the ASSERT macros return from the function they stand in,
      // which a constructor does not allow.
      EXPECT_FALSE(env.manager->UpdateNotifyOnWaiting(Context::Background(), rt->ID(), true).err);
    }
    // The recorded command line is what sets an agent session apart from a shell in these tests;
    // the fixture starts no agent itself.
    if (!agentLine.empty()) rt->RecordShellCommandForRecovery(agentLine);
  }

  // Plays the agent's hook and ends the round with the given message. The key is read from the
  // session at each call. An accepted reply says that the report was taken, not that a card went
  // out, so tests that expect a card wait with CardsReach() afterwards.
  AgentTurnReply Report(const std::string& message) {
    return env.manager->CompleteAgentTurnForTurn(Context::Background(), rt->ID(), rt->Snapshot().RecoveryKey,
                                                 "0190a6f2-1111-7222-8333-944455556666", "", message, std::nullopt);
  }
  bool CardsReach(size_t n) {
    // Passes with n or more cards, so it cannot show that no further card follows; tests that care
    // check the exact size as well.
    return Eventually([&] { return notifier->Cards().size() >= n; });
  }
};

// ----- the round's card -----

TEST(WaitingCards, AnAgentsHookEndsTheRoundWithItsLastMessage) {
  struct Case {
    const char* name;
    std::string hook;
    std::string content;
  };
  // An empty hook message does not cancel the card: a fixed text saying that the round has no
  // content yet goes out instead. In the last row redaction replaces the address and keeps the
  // words around it.
  const std::vector<Case> cases = {
      {"text", "The build passed.\n\nAll 12 tests green.", "The build passed.\n\nAll 12 tests green."},
      {"blank lines trimmed", "\n\n  done  \n\n", "done"},
      {"no text", "", "当前轮暂无内容"},
      {"addresses redacted", "wrote to dev@example.com", "wrote to [email]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardSession s("claude");
    LogCapture logs;
    // WriteInput returns an Error, which converts to false when there is none, so ASSERT_FALSE
    // means that the write succeeded.
    ASSERT_FALSE(s.rt->WriteInput("fix it\r"));
    AgentTurnReply r = s.Report(c.hook);
    ASSERT_TRUE(r.accepted) << r.err.message();
    ASSERT_TRUE(s.CardsReach(1));
    // Cards() returns a temporary list, so the entry is copied out before the list goes away at
    // the end of the statement.
    const WaitingNotification card = s.notifier->Cards()[0];
    EXPECT_EQ(card.Content, c.content);
    EXPECT_EQ(card.SnapshotSource, "claude_hook:last_assistant_message");
    EXPECT_TRUE(card.Completed);
    EXPECT_TRUE(card.MessageID.empty());
    EXPECT_EQ(card.SessionID, s.rt->ID());
    // The run after a hook asks no renderer and takes no settle pause.
    EXPECT_EQ(s.pauses->Count(100ms), 0u);
    // The card is the session's current card now, and the round's text is known.
    EXPECT_TRUE(Eventually([&] { return RuntimeSessionTestPeer::Card(*s.rt).messageID == "om_1"; }));
    // This read depends on the wait above. The notifier records a card before it returns the new
    // id, so CardsReach() can pass while the session does not yet know om_1.
    EXPECT_EQ(RuntimeSessionTestPeer::Card(*s.rt).content, c.content);

    // Another run of the same round finds the text sent already.
    s.rt->NotifyIfStillWaitingWithMode(RuntimeSessionTestPeer::NotifyVersion(*s.rt), true, false);
    // No wait is needed: the run was called directly on this thread, and its log line is expected
    // as soon as it returns. The card count below then shows that the same text did not go out
    // twice.
    EXPECT_TRUE(logs.Has("reason=duplicate_hash"));
    EXPECT_EQ(s.notifier->Cards().size(), 1u);
  }
}

TEST(WaitingCards, TheCardThatWentOutLetsTheNextQueuedInputFollow) {
  CardSession s("claude");
  std::mutex mu;
  std::vector<std::string> sent;
  // The hook may run on another thread than the test, so the list it fills is read and written
  // under the mutex.
  s.env.manager->SetNotificationSentHook([&](const std::string& id) {
    std::lock_guard<std::mutex> lk(mu);
    sent.push_back(id);
  });
  ASSERT_FALSE(s.rt->WriteInput("go\r"));
  ASSERT_TRUE(s.Report("ok").accepted);
  ASSERT_TRUE(s.CardsReach(1));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    // Comparing the whole list checks two things at once: the hook named this session, and it had
    // run once at that moment.
    return sent == std::vector<std::string>{s.rt->ID()};
  }));
}

TEST(WaitingCards, ARunningCardOfTheRoundIsUpdatedInPlace) {
  CardSession s("claude");
  ASSERT_FALSE(s.rt->WriteInput("go\r"));
  s.rt->NotifyInputRunning();
  // The running card has to be recorded before the report. Otherwise the answer might find no card
  // to update, and the indexes used below would not hold.
  ASSERT_TRUE(s.CardsReach(1));
  EXPECT_EQ(s.notifier->Cards()[0].Content, "正在执行中，请稍等。");
  EXPECT_TRUE(s.notifier->Cards()[0].Running);
  ASSERT_TRUE(s.Report("answer").accepted);
  ASSERT_TRUE(s.CardsReach(2));
  const WaitingNotification update = s.notifier->Cards()[1];
  // The id of the running card shows an update and not a second card. Creation does not count as
  // an update, so the first write over it carries number 1.
  EXPECT_EQ(update.MessageID, "om_1");
  EXPECT_EQ(update.UpdateNo, 1);
  EXPECT_FALSE(update.Running);
  EXPECT_EQ(update.Content, "answer");
}

TEST(WaitingCards, ShellRoundsComeFromTheScreenAfterSilence) {
  // The short waiting time lets silence end the round, since a plain shell has no hook that would
  // do so.
  CardSession s("", 150ms);
  Renderer renderer(s.rt, true);
  const std::string before = "$ ";
  renderer.SetScreen(before);
  // The session must have taken in the starting screen before the input is written, because later
  // screens are judged against it: a screen equal to the starting one is stale and sends nothing,
  // as the next test shows.
  ASSERT_TRUE(s.rt->RequestFreshSnapshot(2s));
  LogCapture logs;
  ASSERT_FALSE(s.rt->WriteInput("echo hello-card\r"));
  renderer.SetScreen("$ echo hello-card\nhello-card\n$ ");
  ASSERT_TRUE(s.CardsReach(1));
  const WaitingNotification card = s.notifier->Cards()[0];
  EXPECT_NE(card.Content.find("hello-card"), std::string::npos) << card.Content;
  EXPECT_FALSE(card.Completed);  // no hook confirmed the round
  // A search with rfind from position 0 matches at the start alone, so this is a prefix test; what
  // follows "headless" in the source is left open.
  EXPECT_EQ(card.SnapshotSource.rfind("headless", 0), 0u) << card.SnapshotSource;
}

TEST(WaitingCards, AnUnchangedScreenIsRetriedAndLoggedOnce) {
  CardSession s("", 150ms);
  Renderer renderer(s.rt, true);
  renderer.SetScreen("$ ");
  ASSERT_TRUE(s.rt->RequestFreshSnapshot(2s));
  LogCapture logs;
  ASSERT_FALSE(s.rt->WriteInput("true\r"));
  // The renderer keeps showing the round's starting screen.
  ASSERT_TRUE(logs.WaitFor("reason=stale_visible_snapshot"));
  // The pauses are recorded without sleeping, and each 100 ms entry stands for a further look at
  // the screen. At least four of them show that the tries went on, so the single log line counted
  // below means that the repeats were silent, not that there were none.
  EXPECT_TRUE(Eventually([&] { return s.pauses->Count(100ms) >= 4; }));
  // One copy of the log is searched throughout, so lines added meanwhile cannot disturb the count.
  const std::string text = logs.Text();
  size_t lines = 0;
  for (size_t at = text.find("reason=stale_visible_snapshot"); at != std::string::npos;
       at = text.find("reason=stale_visible_snapshot", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(s.notifier->Cards().empty());
}

TEST(WaitingCards, NothingGoesOutWithoutNotificationsOrInStartPresets) {
  {
    CardSession s("claude", 1h, nullptr, /*notify=*/false);
    ASSERT_FALSE(s.rt->WriteInput("go\r"));
    // The report is accepted although no card may go out: ending the round does not depend on
    // notifications being on.
    ASSERT_TRUE(s.Report("quiet").accepted);
    // The direct call forces a waiting run on this thread, so the empty list below is not merely a
    // check made too early.
    s.rt->NotifyIfStillWaitingWithMode(RuntimeSessionTestPeer::NotifyVersion(*s.rt), true, false);
    EXPECT_TRUE(s.notifier->Cards().empty());
  }
  {
    CardSession s("claude");
    LogCapture logs;
    ASSERT_FALSE(s.rt->WriteInput("go\r"));
    // Suppression has to be set before the report, or the card could already be on its way.
    s.rt->SuppressStartupNotifications();
    ASSERT_TRUE(s.Report("held back").accepted);
    // The log line shows that a run took place and decided against sending. Without this wait the
    // empty list would also pass if the run had not started yet.
    ASSERT_TRUE(logs.WaitFor("waiting notification suppressed during startup presets"));
    EXPECT_TRUE(s.notifier->Cards().empty());
  }
}

TEST(WaitingCards, AMenuOnAnAgentsScreenComesBackAsAMenuCard) {
  CardSession s("claude");
  Renderer browser(s.rt, false);
  // The screen carries the parts of a menu: a question, numbered rows with the pointer on the
  // first, and a line naming the keys. The card is expected to offer both rows as choices and to
  // show the title of the menu as its text.
  browser.SetScreen("Do you want to proceed?\n❯ 1. Yes\n  2. No\n\nEnter to confirm · Esc to cancel");
  std::atomic<int> followed{0};
  s.env.manager->SetNotificationSentHook([&](const std::string&) { ++followed; });
  ASSERT_FALSE(s.rt->WriteInput("x"));
  // No hook has ended the round, yet the menu goes out at once.
  ASSERT_TRUE(s.rt->RequestFreshSnapshot(10s));
  ASSERT_TRUE(s.CardsReach(1));
  const WaitingNotification card = s.notifier->Cards()[0];
  ASSERT_TRUE(card.Interaction.has_value());
  EXPECT_EQ(card.Content, card.Interaction->Title);
  std::vector<std::string> choices;
  for (const auto& o : card.Interaction->Options) {
    // Counts the options whose id starts with opt_, so other entries offered along with the menu
    // do not disturb the expected two.
    if (o.ID.rfind("opt_", 0) == 0) choices.push_back(o.Label);
  }
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_NE(choices[0].find("Yes"), std::string::npos);
  EXPECT_NE(choices[1].find("No"), std::string::npos);
  EXPECT_TRUE(card.SuppressUpdateTip);
  EXPECT_FALSE(card.Completed);
  // The menu is bound to the card that offers it.
  EXPECT_TRUE(Eventually([&] {
    // The peer may have nothing to return until the menu is bound, so the result is tested before
    // its message id is read.
    auto pending = RuntimeSessionTestPeer::PendingInteraction(*s.rt);
    return pending && pending->MessageID == "om_1";
  }));
  // A menu card does not let the next queued input follow.
  EXPECT_EQ(followed.load(), 0);
}

// ----- decoration -----

TEST(CardDecoration, CompletesTheRecordWithTheSessionsSettings) {
  struct Case {
    const char* name;
    std::string dashboard;
    std::string input;
    std::vector<AgentOption> options;
    std::string expectedURLPrefix;
    bool botInput;
    std::vector<std::string> optionIDs;
  };
  const AgentOption claude{"claude", "Claude", "claude", "claude"};
  // The configured agent "mine" is added behind the available ones. In the last row MINE is
  // available already, and the two count as one entry with the id "mine", giving two ids and not
  // three. In the first row both trailing slashes of the dashboard address are dropped before
  // "/?session=" is added.
  const std::vector<Case> cases = {
      {"dashboard with slash", "http://127.0.0.1:7000//", "om_in", {claude}, "http://127.0.0.1:7000/?session=",
       false, {"claude", "mine"}},
      {"no dashboard", "", "om_in", {claude}, "", false, {"claude", "mine"}},
      {"bot input", "", "om_bot", {claude}, "", true, {"claude", "mine"}},
      {"custom agent present in another case", "", "om_in", {claude, {"MINE", "Mine", "custom", "mine"}}, "", false,
       {"claude", "mine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardSession s;
    s.env.manager->SetAgentConfig({"mine", "Mine", "custom", "mine"}, {});
    s.env.manager->SetAvailableAgentOptions(c.options);
    if (!c.dashboard.empty()) {
      ASSERT_FALSE(s.env.manager->SetDashboardURL(c.dashboard));
    }
    WaitingNotification n;
    n.SessionID = s.rt->ID();
    n.InputMessageID = c.input;
    n.MentionOpenID = "ou_1";
    const WaitingNotification d = s.rt->DecorateWaitingNotification(n);
    if (c.expectedURLPrefix.empty()) {
      EXPECT_EQ(d.TerminalURL, "");
    } else {
      EXPECT_EQ(d.TerminalURL, c.expectedURLPrefix + s.rt->ID());
    }
    EXPECT_EQ(d.BotInput, c.botInput);
    // A card that answers a bot's message mentions nobody: with om_bot as input, the given ou_1
    // comes back empty.
    EXPECT_EQ(d.MentionOpenID, c.botInput ? "" : "ou_1");
    std::vector<std::string> ids;
    for (const auto& o : d.AgentOptions) ids.push_back(o.ID);
    // The comparison covers the order as well, with available agents before the configured one.
    EXPECT_EQ(ids, c.optionIDs);
    // A plain shell offers no workspaces and no directory.
    EXPECT_TRUE(d.WorkspaceOptions.empty());
    EXPECT_FALSE(d.AgentContext.has_value());
    EXPECT_EQ(d.AgentID, "");
  }
}

TEST(CardDecoration, AnAgentSessionNamesItsOptionAndDirectory) {
  CardSession s("claude");
  // Codex stands first on purpose of the check: an engine that simply took the first option would
  // return the wrong id.
  s.env.manager->SetAvailableAgentOptions({{"codex", "Codex", "codex", "codex"}, {"claude", "Claude", "claude", "claude"}});
  WaitingNotification n;
  n.SessionID = s.rt->ID();
  const WaitingNotification d = s.rt->DecorateWaitingNotification(n);
  EXPECT_EQ(d.AgentKind, "claude");
  EXPECT_EQ(d.AgentID, "claude");
  ASSERT_TRUE(d.AgentContext.has_value());
  EXPECT_FALSE(d.AgentContext->Directory.empty());
}

// ----- hand-over with retries -----

// A failure the notifier says nothing of is tried again after 120 ms and
// 240 ms; one its own layers repeated already is left to the later resend.
TEST(CardHandOver, RetriesTwiceWithGrowingPausesUnlessTheNotifierRepeatedTheFailure) {
  struct Case {
    int failures;
    bool repeatedBelow;
    bool ok;
    std::string error;
    int attempts;
    std::vector<std::chrono::nanoseconds> pauses;
  };
  // No pause follows the last try, so three tries give two pauses, and the error returned is that
  // of the third try. In the last row the first error ends the hand-over at once and the two
  // remaining failures are not used.
  const std::vector<Case> cases = {
      {0, false, true, "", 1, {}},
      {2, false, true, "", 3, {120ms, 240ms}},
      {3, false, false, "platform down 3", 3, {120ms, 240ms}},
      {3, true, false, "platform down 1", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + (c.repeatedBelow ? " repeated below" : ""));
    CardSession s;
    s.notifier->FailNext(c.failures, c.repeatedBelow);
    WaitingNotification n;
    n.SessionID = s.rt->ID();
    n.Content = "x";
    // The hand-over runs to its end on this thread, retries included, so the attempts and pauses
    // can be read right after it without waiting.
    auto got = s.rt->HandOverWaitingCard(n);
    EXPECT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(s.notifier->Attempts(), c.attempts);
    EXPECT_EQ(s.pauses->Take(), c.pauses);
  }
}

TEST(CardHandOver, WithoutANotifierNothingIsTried) {
  CardSession s;
  s.env.manager->SetNotifier(nullptr);
  auto got = s.rt->HandOverWaitingCard(WaitingNotification{});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "lark notifier is not configured");
  // An empty pause log shows that a missing notifier is reported at once and not treated as a
  // failure worth repeating.
  EXPECT_TRUE(s.pauses->Take().empty());
}

TEST(CardHandOver, AReplyCardThatFailedIsSentAgainLater) {
  CardSession s("claude");
  LogCapture logs;
  std::atomic<int> followed{0};
  s.env.manager->SetNotificationSentHook([&](const std::string&) { ++followed; });
  s.notifier->FailNext(4);  // the first hand-over (3 tries) and the first resend's first try
  ASSERT_FALSE(s.rt->WriteInput("go\r"));
  ASSERT_TRUE(s.Report("late answer").accepted);
  // Four failures use up attempts 1 to 4, so attempt 5, the second try of the first resend, is the
  // first one recorded.
  ASSERT_TRUE(s.CardsReach(1));
  EXPECT_EQ(s.notifier->Cards()[0].Content, "late answer");
  EXPECT_TRUE(logs.Has("waiting notification send failed"));
  EXPECT_TRUE(logs.WaitFor("waiting notification resent"));
  // The queue follows the resend that got through; the failed first hand-over must not have
  // counted as a card sent.
  EXPECT_TRUE(Eventually([&] { return followed.load() == 1; }));
}

TEST(CardHandOver, AReplyCardLostForGoodStillLetsTheQueueGoOn) {
  CardSession s("claude");
  LogCapture logs;
  std::atomic<int> followed{0};
  s.env.manager->SetNotificationSentHook([&](const std::string&) { ++followed; });
  // Far more failures than the 12 tries the engine makes, so no try of this test can succeed.
  s.notifier->FailNext(1000);
  ASSERT_FALSE(s.rt->WriteInput("go\r"));
  ASSERT_TRUE(s.Report("never").accepted);
  EXPECT_TRUE(logs.WaitFor("waiting notification resend abandoned"));
  // Giving up on the card also runs the sent hook. Without that, a reply that can never be
  // delivered would hold back the queued inputs for good.
  EXPECT_TRUE(Eventually([&] { return followed.load() == 1; }));
  // The total is read after the "abandoned" line, when no further try is due.
  EXPECT_EQ(s.notifier->Attempts(), 12);  // the first hand-over and three resends, three tries each
}

// ----- start-up and running cards -----

TEST(StartupCard, TwoBeginsWhileTheFirstIsSentSendOneCard) {
  CardSession s;
  // The session must be in the start phase, since outside it BeginStartupNotification sends
  // nothing and returns an empty id.
  RuntimeSessionTestPeer::SetStartupPhase(*s.rt, cards::StartupCardPhase::kAgentStarting);
  s.notifier->Hold(true);
  auto first = std::async(std::launch::async, [&] { return s.rt->BeginStartupNotification("ou_dev"); });
  // Waits until the first call really is inside the notifier. A second call made earlier could
  // become the sender and block this thread on the hold.
  ASSERT_TRUE(Eventually([&] { return s.notifier->Attempts() == 1; }));
  // While the first card is being sent there is no id to give yet, so the second call returns
  // empty at once; it neither waits nor sends a card of its own.
  EXPECT_EQ(s.rt->BeginStartupNotification(""), "");
  s.notifier->Hold(false);
  EXPECT_EQ(first.get(), "om_1");
  // Once the card is out, a further call returns its id without sending, which the card count of
  // one confirms.
  EXPECT_EQ(s.rt->BeginStartupNotification(""), "om_1");
  ASSERT_EQ(s.notifier->Cards().size(), 1u);
  const WaitingNotification card = s.notifier->Cards()[0];
  EXPECT_EQ(card.Content, "Agent 正在启动，请稍等。");
  EXPECT_TRUE(card.Startup);
  EXPECT_TRUE(card.StartupInputEnabled);
  EXPECT_TRUE(card.SuppressUpdateTip);
  EXPECT_EQ(card.SnapshotSource, "startup");
  EXPECT_EQ(card.MentionOpenID, "ou_dev");
  // The id of the new card is tied to the session in the registry, and just once despite the three
  // calls.
  EXPECT_EQ(s.registry->Remembered(), std::vector<std::string>{"om_1=" + s.rt->ID()});
}

TEST(StartupCard, CompletionPatchesTheStartupCard) {
  CardSession s;
  RuntimeSessionTestPeer::SetStartupPhase(*s.rt, cards::StartupCardPhase::kAgentStarting);
  ASSERT_EQ(s.rt->BeginStartupNotification(""), "om_1");
  // The id is compared without its surrounding spaces.
  EXPECT_TRUE(s.rt->ActiveStartupNotification(" om_1 "));
  // The completion is written before the call returns, so the two cards are counted without a
  // wait.
  s.rt->CompleteStartupNotification();
  ASSERT_EQ(s.notifier->Cards().size(), 2u);
  const WaitingNotification done = s.notifier->Cards()[1];
  EXPECT_EQ(done.MessageID, "om_1");
  EXPECT_EQ(done.Content, "Agent 启动完成。");
  EXPECT_TRUE(done.StartupComplete);
  EXPECT_FALSE(done.StartupFailed);
  EXPECT_EQ(done.UpdateNo, 1);
  EXPECT_EQ(done.SnapshotSource, "startup:complete");
  // Out of the start phase the card is no longer the active start-up card.
  RuntimeSessionTestPeer::SetStartupPhase(*s.rt, cards::StartupCardPhase::kNone);
  EXPECT_FALSE(s.rt->ActiveStartupNotification("om_1"));
  // The card om_1 still exists, but outside the start phase its id is no longer handed out.
  EXPECT_EQ(s.rt->BeginStartupNotification(""), "");
}

// A stored agent session whose resume line cannot be built (the agent's
// notify setting cannot be bound to the session) comes back as a shell in its
// directory; its start-up card goes out and ends as failed.
TEST(StartupCard, ARevivalWithoutAResumeLineEndsItsCardAsFailed) {
  class UnbindableAgents final : public RecognisingAgents {
   public:
    // Fails each request for a launch line with a plain reason; the log line checked at the end
    // must carry that reason.
    Result<AgentLaunchLine> LaunchCommand(const AgentLaunchRequest&) override {
      return Error::New("notify list holds a number");
    }
  };
  ManagerEnv env;
  Session stored = NewSessionRecord();
  stored.ID = "sess-9";
  stored.Name = "revived";
  stored.CreatedAt = stored.UpdatedAt = Now();
  stored.RecoveryKey = "0123456789abcdef0123456789abcdef";
  stored.NotifyOnWaiting = true;
  stored.LastMode = SessionMode::kAgent;
  stored.LastCWD = env.work();
  stored.LastAgentKind = "codex";
  stored.LastAgentStartCommand = "codex";
  // The record does hold a resume line. The terminal check below shows that it is not typed as a
  // substitute when the new line cannot be built.
  stored.LastAgentResumeCommand = "'codex' 'resume' '--last'";
  // The record goes into the store before the manager is made, and RecoverRuntime then finds it by
  // its id.
  ASSERT_FALSE(env.store->CreateSession(Context::Background(), stored));
  auto notifier = std::make_shared<RecordingNotifier>();
  LogCapture logs;
  ManagerOptions options = {.Cards = cards::NewScreenCardEngine()};
  options.Agents = std::make_shared<UnbindableAgents>();
  env.Make(options);
  env.manager->SetNotifier(notifier);

  auto revived = env.manager->RecoverRuntime(Context::Background(), "sess-9");
  ASSERT_TRUE(revived.ok()) << revived.err.message();
  // Waits for two or more cards; the exact count after it rules out a third at that point.
  ASSERT_TRUE(Eventually([&] { return notifier->Cards().size() >= 2; }));
  const auto cards = notifier->Cards();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Content, "Agent 正在启动，请稍等。");
  // The failure is written over the start-up card, so the chat does not keep a card that says the
  // agent is still starting.
  EXPECT_EQ(cards[1].MessageID, "om_1");
  EXPECT_EQ(cards[1].Content, "Agent 恢复失败：无法配置会话通知。");
  EXPECT_TRUE(cards[1].StartupFailed);
  EXPECT_TRUE(logs.Has("agent resume command not built session=sess-9 agent=codex: notify list holds a number"))
      << logs.Text();
  // The whole list of writes is compared, so anything typed before or after the change of
  // directory would fail the test.
  EXPECT_EQ(env.launcher->TerminalAt(0)->Writes(), std::vector<std::string>{"cd " + ShellQuote(env.work()) + "\r"})
      << "nothing but the directory is typed";
  EXPECT_FALSE(revived.runtime->DiscardingStartupNotifications()) << "the start is over";
}

TEST(RunningCard, SentOnceAndOnlyWithoutACurrentCard) {
  CardSession s;
  LogCapture logs;
  s.rt->NotifyInputRunning();
  ASSERT_TRUE(s.CardsReach(1));
  EXPECT_TRUE(Eventually([&] { return RuntimeSessionTestPeer::Card(*s.rt).messageID == "om_1"; }));
  auto card = RuntimeSessionTestPeer::Card(*s.rt);
  EXPECT_TRUE(card.running);
  EXPECT_EQ(card.content, "正在执行中，请稍等。");

  // A running card for a session whose card is not running sends nothing.
  RuntimeSessionTestPeer::SetCurrentCard(*s.rt, "om_1", "reply", false);
  s.rt->NotifyInputRunning();
  EXPECT_TRUE(logs.Has("action=running_patch session=" + s.rt->ID() + " message=om_1 reason=existing_card"));
  // A frozen card id is not anchored; with no other card a new one is sent.
  RuntimeSessionTestPeer::Freeze(*s.rt, "om_1");
  s.rt->NotifyInputRunningOnMessage("om_1");
  EXPECT_TRUE(logs.Has("action=running_anchor session=" + s.rt->ID() + " message=om_1 reason=frozen_message"));
  ASSERT_TRUE(s.CardsReach(2));
  // An empty id means that a new card was asked for; the notifier names it om_2.
  EXPECT_EQ(s.notifier->Cards()[1].MessageID, "");
}

TEST(RunningCard, AnOvertakenRunningCardIsDropped) {
  CardSession s;
  LogCapture logs;
  // A disabled update holds the send lock in the notifier.
  RuntimeSessionTestPeer::Freeze(*s.rt, "om_old");
  s.notifier->Hold(true);
  WaitingNotification old;
  old.MessageID = "om_old";
  // The hand-over blocks in the notifier, so it needs a thread of its own. The card was frozen
  // above because a card that is not frozen gets no disabled update, and then nothing would hold
  // the lock.
  auto disabled = std::async(std::launch::async, [&] { s.rt->UpdateDisabledNotification(old); });
  ASSERT_TRUE(Eventually([&] { return s.notifier->Attempts() == 1; }));
  auto first = std::async(std::launch::async, [&] { s.rt->NotifyInputRunning(); });
  // The second running card may start after the first has been logged, not before; the order
  // decides which of the two is overtaken.
  ASSERT_TRUE(logs.WaitFor("action=running_create"));
  auto second = std::async(std::launch::async, [&] { s.rt->CreateNewRunningNotification("ou_2", "om_in2"); });
  ASSERT_TRUE(Eventually([&] {
    // The first and the last match differ when the line is there at least twice, which means that
    // both running cards have been announced. A single copy is searched so that both look at the
    // same text.
    const std::string t = logs.Text();
    return t.find("action=running_create") != t.rfind("action=running_create");
  }));
  // Released only now, when both running cards have been announced and neither could be sent. An
  // earlier release could let the first one out before it was overtaken.
  s.notifier->Hold(false);
  disabled.get();
  first.get();
  second.get();
  // The message field is empty because the dropped card was never sent and so never got an id.
  EXPECT_TRUE(logs.Has("running notification send skipped session=" + s.rt->ID() + " message= reason=stale_patch"));
  const auto cards = s.notifier->Cards();
  // The three calls leave two cards: the disabled one that held the lock, then the later running
  // card. The first running card is missing because the second had overtaken it by the time the
  // lock was free.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_TRUE(cards[0].Disabled);
  EXPECT_EQ(cards[1].InputMessageID, "om_in2");
  EXPECT_EQ(cards[1].MentionOpenID, "ou_2");
}

TEST(RunningCard, APostedRunningCardGoesOutInTurnAndWhatFollowsWaitsForIt) {
  CardSession s;
  // The platform holds the card: the post returns, and what follows waits.
  s.notifier->Hold(true);
  std::atomic<int> followed{0};
  s.rt->PostInputRunning([&] { ++followed; });
  // The test gets here although the notifier holds the card, which shows that the post does not
  // wait for the sending.
  ASSERT_TRUE(Eventually([&] { return s.notifier->Attempts() == 1; }));
  // A real pause that gives a callback run too early the time to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(followed.load(), 0) << "what follows the card ran before the card went out";
  s.notifier->Hold(false);
  ASSERT_TRUE(Eventually([&] { return followed.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return RuntimeSessionTestPeer::Card(*s.rt).messageID == "om_1"; }));
  EXPECT_TRUE(RuntimeSessionTestPeer::Card(*s.rt).running);

  // With a card current no running card is due: what follows runs at once,
  // and nothing is sent.
  RuntimeSessionTestPeer::SetCurrentCard(*s.rt, "om_1", "reply", false);
  s.rt->PostInputRunning([&] { ++followed; });
  ASSERT_TRUE(Eventually([&] { return followed.load() == 2; }));
  // Still the one card from the first post; the second post ran its callback without a hand-over.
  EXPECT_EQ(s.notifier->Cards().size(), 1u);
}

TEST(NotificationActions, FrozenAndSupersededCardsAreRefused) {
  CardSession s;
  struct Case {
    std::string current;
    std::set<std::string> frozen;
    std::string id;
    bool refused;
  };
  // A frozen id is refused, even when it is also the current card, and spaces around it do not
  // help. An id other than the current card is refused too, but passes when there is no current
  // card to be replaced by. A blank id names no card and passes.
  const std::vector<Case> cases = {
      {"om_cur", {}, "om_cur", false},  {"om_cur", {}, "om_other", true}, {"", {}, "om_other", false},
      {"om_cur", {}, "  ", false},      {"", {"om_f"}, "om_f", true},    {"om_f", {"om_f"}, " om_f ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Sets the current card and the frozen ones together, so no row inherits cards from the row
    // before.
    RuntimeSessionTestPeer::SetCards(*s.rt, c.current, c.frozen);
    Error err = s.rt->ValidateNotificationAction(c.id);
    EXPECT_EQ(static_cast<bool>(err), c.refused);
    if (err) {
      EXPECT_EQ(err.message(), "notification message is disabled");
    }
  }
}

TEST(DisabledCard, ANewRoundDisablesTheRunningCard) {
  CardSession s;
  s.rt->NotifyInputRunning();
  ASSERT_TRUE(s.CardsReach(1));
  ASSERT_TRUE(Eventually([&] { return RuntimeSessionTestPeer::Card(*s.rt).messageID == "om_1"; }));
  ASSERT_FALSE(s.rt->WriteInput("next\r"));
  ASSERT_TRUE(s.CardsReach(2));
  const WaitingNotification d = s.notifier->Cards()[1];
  // The disabled form is written over the running card itself and keeps its text; no new card
  // appears.
  EXPECT_EQ(d.MessageID, "om_1");
  EXPECT_TRUE(d.Disabled);
  EXPECT_FALSE(d.Running);
  EXPECT_TRUE(d.SuppressUpdateTip);
  EXPECT_EQ(d.Content, "正在执行中，请稍等。");
  EXPECT_TRUE(d.Placeholder) << "the disabled form of an unanswered placeholder is still one";
  // The card no longer takes actions.
  EXPECT_TRUE(s.rt->ValidateNotificationAction("om_1"));
}

// The session says of each card it writes whether it is the round's running
// placeholder: the running card and the writes that keep its text (a refresh
// of its controls, its disabled form) say so; the round's answer does not,
// also when the agent answers in the placeholder's very words.
TEST(RunningCard, ItsRecordsSayItIsThePlaceholderUntilTheAnswerComes) {
  const std::string running = cards::kCardRunningText;
  {
    CardSession s("claude");
    ASSERT_FALSE(s.rt->WriteInput("go\r"));
    s.rt->NotifyInputRunning();
    ASSERT_TRUE(s.CardsReach(1));
    EXPECT_EQ(s.notifier->Cards()[0].Content, running);
    EXPECT_TRUE(s.notifier->Cards()[0].Placeholder);
    ASSERT_TRUE(Eventually([&] { return RuntimeSessionTestPeer::Card(*s.rt).messageID == "om_1"; }));
    // The answer equals the placeholder text on purpose of the check, so comparing texts could not
    // tell the two apart. The update must say by its own flag that it is the answer.
    ASSERT_TRUE(s.Report(running).accepted);
    ASSERT_TRUE(s.CardsReach(2));
    const WaitingNotification answer = s.notifier->Cards()[1];
    EXPECT_EQ(answer.MessageID, "om_1");
    EXPECT_EQ(answer.Content, running);
    EXPECT_FALSE(answer.Placeholder);
  }
  {
    CardSession s("claude");
    ASSERT_FALSE(s.rt->WriteInput("go\r"));
    s.rt->NotifyInputRunning();
    ASSERT_TRUE(s.CardsReach(1));
    ASSERT_TRUE(Eventually([&] { return RuntimeSessionTestPeer::Card(*s.rt).messageID == "om_1"; }));
    // Writes the card again in place without ending the round, so both the text and the
    // placeholder flag must stay.
    ASSERT_FALSE(s.rt->RefreshNotificationControls("om_1", 0));
    ASSERT_TRUE(s.CardsReach(2));
    const WaitingNotification controls = s.notifier->Cards()[1];
    EXPECT_EQ(controls.MessageID, "om_1");
    EXPECT_EQ(controls.Content, running);
    EXPECT_TRUE(controls.Placeholder);
  }
}

TEST(DisabledCard, ACardThatIsNotFrozenIsLeftAlone) {
  CardSession s;
  WaitingNotification n;
  n.MessageID = "om_live";
  s.rt->UpdateDisabledNotification(n);
  // Attempts() is checked and not Cards(), because it also counts failed calls; zero means that
  // the notifier was not asked at all.
  EXPECT_EQ(s.notifier->Attempts(), 0);
}

// ----- markers -----

TEST(RunningMarkers, SentOnlyForTheCurrentCardAndItsLatestUpdate) {
  struct Case {
    const char* name;
    std::string current;
    std::string content;
    std::string agent;
    bool frozen;
    std::string reason;  // empty: the marker goes out
  };
  // The last row needs an agent session, where a current card without text gets no marker. The
  // logged reason tells this case apart from the missing card in the row above it.
  const std::vector<Case> cases = {
      {"current card", "om_1", "reply", "", false, ""},
      {"no card", "", "reply", "", false, "reason=no_message_id"},
      {"agent card without text", "om_1", "", "claude", false, "reason=no_content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardSession s(c.agent);
    LogCapture logs;
    // The last argument is the running state of the card. It starts as false, so the true read
    // back further down comes from the marker that went out.
    RuntimeSessionTestPeer::SetCurrentCard(*s.rt, c.current, c.content, false);
    s.rt->UpdateCurrentNotificationRunning(true);
    if (c.reason.empty()) {
      ASSERT_EQ(s.notifier->Markers().size(), 1u);
      EXPECT_TRUE(s.notifier->Markers()[0].second);
      EXPECT_EQ(s.notifier->Markers()[0].first.Content, c.content);
      EXPECT_EQ(s.notifier->Markers()[0].first.MessageID, c.current);
      EXPECT_TRUE(RuntimeSessionTestPeer::Card(*s.rt).running);
    } else {
      EXPECT_TRUE(logs.Has(c.reason));
      EXPECT_TRUE(s.notifier->Markers().empty());
    }
  }
}

TEST(RunningMarkers, StaleOrFrozenMarkersAreDropped) {
  CardSession s;
  LogCapture logs;
  RuntimeSessionTestPeer::SetCurrentCard(*s.rt, "om_1", "reply", false);
  const int64_t version = RuntimeSessionTestPeer::Card(*s.rt).patchVersion;
  WaitingNotification n;
  n.MessageID = "om_1";
  n.Content = "reply";
  // A version other than the card's own marks the request as belonging to a different update, and
  // the marker is dropped although the message id matches.
  n.NotificationVersion = version + 5;
  s.rt->UpdateNotificationRunning(true, n);
  EXPECT_TRUE(logs.Has("reason=stale_patch"));
  n.NotificationVersion = 0;  // no version: no version check
  n.MessageID = "om_2";
  s.rt->UpdateNotificationRunning(true, n);
  EXPECT_TRUE(logs.Has("current_message=om_1 running=true reason=stale_message"));
  RuntimeSessionTestPeer::Freeze(*s.rt, "om_1");
  n.MessageID = "om_1";
  // The reason logged here is the frozen card, not a stale id or version: this request names om_1
  // again and carries no version to compare.
  s.rt->UpdateNotificationRunning(false, n);
  EXPECT_TRUE(logs.Has("message=om_1 running=false reason=frozen_message"));
  EXPECT_TRUE(s.notifier->Markers().empty());
}

// A waiting run that finds the round's text sent already turns a running
// card back to waiting; that marker passes the same checks as every other.
TEST(RunningMarkers, TheWaitingRunsMarkerSkipsAFrozenCard) {
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen card" : "current card");
    CardSession s("claude");
    LogCapture logs;
    ASSERT_FALSE(s.rt->WriteInput("fix it\r"));
    ASSERT_TRUE(s.Report("done").accepted);
    ASSERT_TRUE(s.CardsReach(1));
    ASSERT_TRUE(Eventually([&] { return RuntimeSessionTestPeer::Card(*s.rt).messageID == "om_1"; }));
    // Puts the card back into the running state with the text already sent, so the next run has
    // nothing new to send but a marker to turn off.
    RuntimeSessionTestPeer::SetCurrentCard(*s.rt, "om_1", "done", true);
    if (frozen) RuntimeSessionTestPeer::Freeze(*s.rt, "om_1");
    s.rt->NotifyIfStillWaitingWithMode(RuntimeSessionTestPeer::NotifyVersion(*s.rt), true, false);
    ASSERT_TRUE(logs.Has("reason=duplicate_hash"));
    if (frozen) {
      EXPECT_TRUE(logs.Has("message=om_1 running=false reason=frozen_message")) << logs.Text();
      EXPECT_TRUE(s.notifier->Markers().empty());
    } else {
      ASSERT_EQ(s.notifier->Markers().size(), 1u);
      EXPECT_FALSE(s.notifier->Markers()[0].second);
      EXPECT_EQ(s.notifier->Markers()[0].first.MessageID, "om_1");
    }
    // In both cases the repeated text produces no second card; the marker is the one thing that
    // may go out.
    EXPECT_EQ(s.notifier->Cards().size(), 1u);
  }
}

TEST(RunningMarkers, ANotifierWithoutMarkersGetsNone) {
  CardSession s("", 1h, std::make_shared<PlainNotifier>());
  LogCapture logs;
  RuntimeSessionTestPeer::SetCurrentCard(*s.rt, "om_1", "reply", false);
  s.rt->UpdateCurrentNotificationRunning(true);
  EXPECT_TRUE(logs.Has("reason=notifier_unsupported"));
  // The session keeps its own state unchanged when the marker cannot be sent, so it does not claim
  // a running card that the chat does not show.
  EXPECT_FALSE(RuntimeSessionTestPeer::Card(*s.rt).running);
}

TEST(CardDecoration, AgentOptionsMatchIgnoringCase) {
  const std::vector<AgentOption> options = {{" Claude ", "Claude", "claude", " claude --fast "},
                                            {"codex", "Codex", "codex", "codex"}};
  EXPECT_TRUE(AgentOptionExists(options, "CLAUDE"));
  EXPECT_TRUE(AgentOptionExists(options, " codex"));
  EXPECT_FALSE(AgentOptionExists(options, "viruz"));
  struct Case {
    std::string id;
    std::string start;
    std::string want;
  };
  // A known id wins and comes back as the record holds it, without spaces: "claude", not the
  // option's " Claude ". An unknown id falls back to the start command, and then the option's id
  // is returned as written. The command must match as a whole: "claude" does not find "claude
  // --fast".
  for (const Case& c : std::vector<Case>{{" claude ", "", "claude"},
                                         {"gone", "claude --fast", " Claude "},
                                         {"", "claude", ""},
                                         {"", "", ""}}) {
    Session rec;
    rec.LastAgentID = c.id;
    rec.LastAgentStartCommand = c.start;
    EXPECT_EQ(MatchingAgentOptionID(options, rec), c.want) << c.id << "/" << c.start;
  }
}

TEST(CardText, ContentHashAndPreview) {
  // This is the well-known SHA-256 value of "abc" in lower-case hex.
  EXPECT_EQ(cards::NotifyContentHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(cards::NotifyContentHash("same"), cards::NotifyContentHash("same"));
  // The text stands for a title joined with a menu id: two menus with the same title must hash
  // differently, or the second would be taken for a repeat.
  EXPECT_NE(cards::NotifyContentHash("Pick" + std::string("menu-1")),
            cards::NotifyContentHash("Pick" + std::string("menu-2")));
  // Each run of white space becomes one space: the line break of two characters and the tab with
  // its blank both shrink to a single one.
  EXPECT_EQ(cards::PreviewLogText("a\r\nb\t c", 160), "a b c");
  // The limit counts characters, not bytes. Each of these takes three bytes in UTF-8, so a cut
  // after two bytes would split the first. The dots come on top of the limit.
  EXPECT_EQ(cards::PreviewLogText("中文字符", 2), "中文...");
}


// The screen tail a card falls back to is screen text leaving for a chat: a
// tail that shows the session's own token is withheld like one that shows
// the shell's set-up line. A new shell's screen still holds that line when
// its first round is read without the screen the round started from; the
// rows from the round's own echo on are the round's, and go out.
TEST(CardFallbackTail, ATailShowingTheSessionsTokenIsWithheld) {
  cards::ScreenCardEngine engine;
  const std::string token = "kivo-token-3f9a1c";
  const std::string setUp = "$ export KIVO_SESSION_TOKEN=" + token + " KIVO_API_URL=http://127.0.0.1:8080; clear\n";
  struct Case {
    std::string screen;
    // The input is used to find the round's echo on the screen. The same screen passes with "echo
    // first-round-$((6+7))" as input and is withheld with an empty one, because then no row marks
    // where the round begins.
    std::string input;
    bool withheld;
    std::string shows;  // a text the tail must hold when it is not withheld
  } cases[] = {
      {"$ ls\nREADME.md  src\n$ ", "ls", false, "README.md"},
      {"$ ls\nREADME.md  src\n$ ", "", false, "README.md"},
      {"$ env | grep TOKEN\nKIVO_SESSION_TOKEN=" + token + "\n$ ", "env | grep TOKEN", true, ""},
      {"$ env | grep TOKEN\nKIVO_SESSION_TOKEN=" + token + "\n$ ", "", true, ""},
      {setUp + "$ echo first-round-$((6+7))\nfirst-round-13\n$ ", "echo first-round-$((6+7))", false, "first-round-13"},
      {setUp + "$ echo one\none\n$ echo two\ntwo\n$ ", "echo two", false, "two"},
      // The set-up line below the round's echo, or no echo at all: withheld.
      {"$ echo hi\n" + setUp + "hi\n$ ", "echo hi", true, ""},
      {setUp + "first-round-13\n$ ", "echo first-round-$((6+7))", true, ""},
      {setUp + "$ echo first-round-$((6+7))\nfirst-round-13\n$ ", "", true, ""},
  };
  for (const auto& c : cases) {
    const std::string tail = engine.PickFallbackTailContent(c.screen, token, c.input);
    // A withheld tail is not empty: the fixed running text takes its place, so equality with that
    // text is the sign of withholding.
    EXPECT_EQ(tail == cards::kCardRunningText, c.withheld) << c.screen << " -> " << tail;
    EXPECT_EQ(tail.find(token), std::string::npos) << tail;
    // The variable's name is checked as well as its value, so a set-up line with just the token
    // cut out would still fail.
    EXPECT_EQ(tail.find("KIVO_SESSION_TOKEN"), std::string::npos) << tail;
    if (!c.withheld) {
      EXPECT_NE(tail.find(c.shows), std::string::npos) << c.screen << " -> " << tail;
    }
  }
}

}  // namespace
}  // namespace kivo::session
