#pragma once
// Helpers of the snapshot, round and submission tests: in-process renderers
// that subscribe to a real session and answer its snapshot requests (or stay
// silent, or are answered by hand later), a card engine that records what the
// runtime hands it, and an agent integration that recognises typed agent lines.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cards/card_engine.h"
#include "common/log.h"
#include "common/strings.h"
#include "manager_test_support.h"
#include "session/agent_launch.h"
#include "session/card_runs.h"
#include "session/shell_words.h"
#include "session/snapshot_source.h"

namespace kivo::session {

// Looks at a runtime's outstanding snapshot requests and change counters.
struct RuntimeSessionTestPeer {
  static size_t PendingSnapshotRequests(RuntimeSession& rt) {
    MutexLock lk(rt.mu_);
    return rt.snapshot_.Pending();
  }
  static int64_t NotifyVersion(RuntimeSession& rt) {
    MutexLock lk(rt.mu_);
    return rt.round_.NotifyVersion();
  }
  // The card state that the card engine keeps through the session's calls.
  static std::optional<screen::TerminalInteraction> PendingInteraction(RuntimeSession& rt) {
    MutexLock lk(rt.mu_);
    return rt.cards_.menu.Pending();
  }
  static std::optional<screen::TerminalInteraction> NotificationInteraction(RuntimeSession& rt,
                                                                           const std::string& messageID) {
    MutexLock lk(rt.mu_);
    return rt.notificationInteractionLocked(nullptr, messageID);
  }
  static void BindInteraction(RuntimeSession& rt, const std::optional<screen::TerminalInteraction>& interaction,
                              const std::string& messageID) {
    MutexLock lk(rt.mu_);
    rt.cards_.menu.Bind(interaction, messageID);
  }
  // current is the current card (blank: none) and exactly the cards of
  // frozen are frozen.
  static void SetCards(RuntimeSession& rt, const std::string& current, const std::set<std::string>& frozen) {
    MutexLock lk(rt.mu_);
    const std::string content = rt.cards_.current.Content();
    setCurrentLocked(rt, current, content, rt.cards_.current.Running());
    rt.cards_.frozen = cards::FrozenCards();
    for (const std::string& id : frozen) rt.cards_.frozen.Freeze(id);
  }
  static std::optional<screen::TerminalAgentContext> AgentContext(RuntimeSession& rt, const std::string& screen,
                                                                  std::string& pendingDirectory) {
    MutexLock lk(rt.mu_);
    // The screen arrives as a typed Enter's baseline brings it.
    (void)rt.snapshot_.ApplyBaseline(screen, "", nullptr, rt.terminalCols_);
    rt.agentDirectory_.Told(pendingDirectory);
    auto got = rt.notificationAgentContextLocked();
    pendingDirectory = rt.agentDirectory_.Wanted();
    return got;
  }
  // The current card as the card engine sees it.
  struct CurrentCard {
    std::string messageID;
    std::string content;
    bool running = false;
    int64_t patchVersion = 0;
    cards::StartupCardPhase startupPhase = cards::StartupCardPhase::kNone;
    std::string startupMessageID;
  };
  static CurrentCard Card(RuntimeSession& rt) {
    MutexLock lk(rt.mu_);
    const cards::CurrentCard& c = rt.cards_.current;
    return {c.MessageID(), c.Content(), c.Running(), c.PatchVersion(), rt.cards_.startup.Phase(),
            rt.cards_.startup.MessageID()};
  }
  // The current card is id with content, running or not; its hash, screen,
  // update number and patch version stay. A blank id: no card, as an agent's
  // start leaves it (no hash, update number 0).
  static void SetCurrentCard(RuntimeSession& rt, const std::string& id, const std::string& content, bool running) {
    MutexLock lk(rt.mu_);
    setCurrentLocked(rt, id, content, running);
  }
  static size_t FrozenCount(RuntimeSession& rt) {
    MutexLock lk(rt.mu_);
    return rt.cards_.frozen.Size();
  }
  static void Freeze(RuntimeSession& rt, const std::string& id) {
    MutexLock lk(rt.mu_);
    rt.cards_.Freeze(id);
  }
  static void SetStartupPhase(RuntimeSession& rt, cards::StartupCardPhase phase) {
    MutexLock lk(rt.mu_);
    rt.cards_.startup.StartIn(phase);
  }
  // The auto-refresh switch, the card it patches and whether a loop's signal is set.
  struct AutoRefreshState {
    bool enabled = false;
    std::string messageID;
    bool loopSignal = false;
    int64_t updateNo = 0;
  };
  static AutoRefreshState AutoRefresh(RuntimeSession& rt) {
    MutexLock lk(rt.mu_);
    return {rt.cards_.autoRefresh.Enabled(), rt.cards_.autoRefresh.MessageID(), rt.cards_.autoRefresh.Looping(),
            rt.cards_.current.UpdateNo()};
  }
  // A later patch of the card started (a marker, a new card).
  static void BumpPatchVersion(RuntimeSession& rt) {
    MutexLock lk(rt.mu_);
    (void)rt.cards_.current.TakePatchVersion();
  }
  static std::optional<screen::TerminalAgentContext> LastAgentContext(RuntimeSession& rt) {
    MutexLock lk(rt.mu_);
    return rt.cards_.menu.LastAgentContext();
  }

 private:
  // Through the card's own transitions, as a session gets there: without an
  // id, an agent's start left no card (its hash and update number go too);
  // then a waiting card's answer at the latest patch version, in which the
  // chat named id, leaves what it wrote.
  static void setCurrentLocked(RuntimeSession& rt, const std::string& id, const std::string& content, bool running) {
    cards::CurrentCard& c = rt.cards_.current;
    if (id.empty()) c.BeginAgentStart();
    const cards::CardWrite write{.patchVersion = c.PatchVersion(),
                                 .messageID = id,
                                 .content = content,
                                 .hash = c.RoundHash(),
                                 .screen = c.Screen(),
                                 .running = running,
                                 .updateNo = c.UpdateNo()};
    (void)c.WaitingCardSent(write, true, true);
  }
};

}  // namespace kivo::session

// Nested so that helpers of other test files with the same names never clash
// (all session tests link into one executable).
namespace kivo::session::testing::roundkit {

// A source string of a buffer capture with valid continuity fields.
inline std::string BufferSource(const std::string& kind, int cursorLine = -1, uint64_t epoch = 7) {
  snapshotSourceContinuityFields f;
  f.continuityVersion = kSnapshotContinuityVersion;
  f.renderEpoch = epoch;
  f.bufferType = "normal";
  f.anchorGuardActive = true;
  f.anchorGuardLine = 0;
  if (cursorLine >= 0) f.cursorLine = cursorLine;
  return FormatSnapshotSource(kind, "buffer", f);
}

// A subscriber that plays a renderer. Requests it receives are recorded;
// unless silent, each is answered with the current screen at once.
class Renderer {
 public:
  Renderer(std::shared_ptr<RuntimeSession> rt, bool headless, bool silent = false)
      : rt_(std::move(rt)), headless_(headless), silent_(silent) {
    sub_ = rt_->Subscribe(headless);
    source_ = BufferSource(headless ? "headless" : "browser");
    thread_ = std::thread([this] { Run(); });
  }
  ~Renderer() {
    Leave();
    sub_->Queue()->Close();
    thread_.join();
  }

  const EventQueuePtr& Queue() const { return sub_->Queue(); }
  void SetScreen(std::string screen) {
    std::lock_guard<std::mutex> lk(mu_);
    screen_ = std::move(screen);
  }
  void SetSource(std::string source) {
    std::lock_guard<std::mutex> lk(mu_);
    source_ = std::move(source);
  }
  void SetSilent(bool silent) { silent_ = silent; }
  // Runs on the renderer's thread before it answers a request.
  void OnRequest(std::function<void(const RuntimeEvent&)> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    onRequest_ = std::move(fn);
  }
  void Leave() { sub_->Unsubscribe(); }

  // Answers by hand, with any id, text and source.
  void Answer(const std::string& requestID, const std::string& screen, const std::string& source) {
    rt_->SetVisibleSnapshotResponseFrom(screen, source, requestID, sub_->Queue());
  }
  void Answer(const std::string& requestID) {
    std::string screen, source;
    {
      std::lock_guard<std::mutex> lk(mu_);
      screen = screen_;
      source = source_;
    }
    Answer(requestID, screen, source);
  }

  std::vector<RuntimeEvent> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }
  // Waits until n requests arrived; the n-th one.
  RuntimeEvent WaitRequest(size_t n = 1) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kPatience, [&] { return requests_.size() >= n; });
    return requests_.size() >= n ? requests_[n - 1] : RuntimeEvent{};
  }

 private:
  void Run() {
    while (auto ev = sub_->Next()) {
      if (ev->Type != kEventSnapshotRequest) continue;
      std::function<void(const RuntimeEvent&)> hook;
      {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(*ev);
        hook = onRequest_;
      }
      cv_.notify_all();
      if (hook) hook(*ev);
      if (!silent_) Answer(ev->RequestID);
    }
  }

  std::shared_ptr<RuntimeSession> rt_;
  const bool headless_;
  std::atomic<bool> silent_;
  std::shared_ptr<Subscription> sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string screen_ = "$ ";
  std::string source_;
  std::function<void(const RuntimeEvent&)> onRequest_;
  std::vector<RuntimeEvent> requests_;
  std::thread thread_;
};

// What the runtime handed to the card engine, and the card runs it started
// (recorded, none run).
class RecordingCards final : public cards::CardEngine, public CardRuns {
 public:
  struct WaitingCall {
    int64_t notifyVersion = 0;
    bool immediate = false;
    bool freshSnapshot = false;
  };

  std::atomic<bool> conservative{false};
  std::string reply = "picked reply";
  // The round's reply is what the shell printed since the round began.
  std::atomic<bool> replyIsRoundOutput{false};

  std::string PickNotifyContent(const cards::RoundScreen& r) override {
    return replyIsRoundOutput ? std::string(r.roundOutput) : reply;
  }
  std::string PickRawNotifyContent(const cards::RoundScreen& r) override { return "raw:" + std::string(r.visible); }
  std::string PickHookAssistantContent(std::string_view message) override {
    return "hook:" + TrimUnicodeSpace(message);
  }
  std::string CleanNotifyContentForAgent(std::string_view text, SessionMode, std::string_view) override {
    return "clean:" + std::string(text);
  }
  bool NeedsConservativeDelay(const cards::RoundScreen&) override { return conservative; }
  std::string SelectNotifyBody(const cards::RoundScreen& r) override { return std::string(r.visible); }

  void NotifyIfStillWaiting(const std::shared_ptr<RuntimeSession>&, int64_t notifyVersion, bool immediate,
                            bool freshSnapshot) override {
    std::lock_guard<std::mutex> lk(mu_);
    waiting_.push_back({notifyVersion, immediate, freshSnapshot});
    cv_.notify_all();
  }
  void NotifyIfStillWaitingForInteraction(const std::shared_ptr<RuntimeSession>&, int64_t notifyVersion) override {
    std::lock_guard<std::mutex> lk(mu_);
    interactions_.push_back(notifyVersion);
    cv_.notify_all();
  }
  void UpdateNotificationRunning(const std::shared_ptr<RuntimeSession>&, bool running) override {
    std::lock_guard<std::mutex> lk(mu_);
    running_.push_back(running);
    cv_.notify_all();
  }
  void UpdateDisabledNotification(const std::shared_ptr<RuntimeSession>&, const WaitingNotification&) override {}

  std::vector<WaitingCall> Waiting() {
    std::lock_guard<std::mutex> lk(mu_);
    return waiting_;
  }
  std::vector<int64_t> Interactions() {
    std::lock_guard<std::mutex> lk(mu_);
    return interactions_;
  }
  std::vector<bool> Running() {
    std::lock_guard<std::mutex> lk(mu_);
    return running_;
  }
  bool WaitWaiting(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return waiting_.size() >= n; });
  }
  bool WaitInteractions(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return interactions_.size() >= n; });
  }
  bool WaitRunning(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return running_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WaitingCall> waiting_;
  std::vector<int64_t> interactions_;
  std::vector<bool> running_;
};

// Recognises agent launches in the lines a session records, as the agent
// integration does, and keeps the launch line as the configured command.
class RecognisingAgents : public AgentIntegration {
 public:
  Result<AgentLaunchLine> LaunchCommand(const AgentLaunchRequest& req) override {
    return AgentLaunchLine{req.command, pendingPrompt};
  }
  void TrackShellLine(Session& record, const std::string& line, const RecoveryContext&) override {
    AgentLaunchInfo info = RecognizeAgentLaunch(ShellFields(line));
    if (!info.recognized) return;
    record.LastMode = SessionMode::kAgent;
    record.LastAgentKind = info.kind;
    record.LastAgentStartCommand = TrimUnicodeSpace(line);
    record.LastAgentResumeCommand = info.resume_command;
  }
  void PrepareWorkspaceTrust(const Session&, const std::string&, const std::string&) override {}
  Result<Session> PrepareCodexRecovery(const Session& record) override { return record; }

  std::string pendingPrompt;
};

// Captures the log for one test.
class LogCapture {
 public:
  LogCapture() {
    log::SetCaptureForTesting(true);
    (void)log::TakeCapturedForTesting();
  }
  ~LogCapture() { log::SetCaptureForTesting(false); }
  // Everything logged since the last call is added to what Text returns.
  std::string Text() {
    text_ += log::TakeCapturedForTesting();
    return text_;
  }
  bool Has(const std::string& needle) { return Text().find(needle) != std::string::npos; }
  bool WaitFor(const std::string& needle) {
    return Eventually([&] { return Has(needle); });
  }

 private:
  std::string text_;
};

inline std::shared_ptr<RuntimeSession> CreateRuntime(ManagerEnv& env, const std::string& name = "work") {
  auto reply = env.manager->CreateSession(Context::Background(), name);
  EXPECT_FALSE(reply.err) << reply.err.message();
  return env.manager->GetRuntime(reply.session.ID);
}

inline Session StoredSession(ManagerEnv& env, const std::string& id) {
  auto s = env.store->GetSession(Context::Background(), id);
  return s && s->found ? s->value : Session{};
}

}  // namespace kivo::session::testing::roundkit
