#pragma once
// One live session: a shell on a pseudo-terminal, its output, its viewers and
// the end of its life. The methods of each concern live in their own file:
//   runtime_session.cpp             construction, record copies, store writes
//   runtime_session_output.cpp      the output reader and HandleOutput
//   runtime_session_subscribers.cpp viewers and their event queues
//   runtime_session_input.cpp       raw input and resizing
//   runtime_session_end.cpp         shell exit, Close, the session-ended signal
//   runtime_session_setup.cpp       the lines typed into a new or revived shell
//   runtime_session_recovery.cpp    recording typed commands for a later revival
//
// Locks: mu_ (the session lock) guards every field below that is not const and
// not named otherwise. It is taken after the Manager lock, never before it: no
// method holding mu_ calls into the Manager. notificationPatchMu_ (the
// notification-send lock) is taken before mu_. persistMu_ is a leaf that orders
// this session's store writes; it is never held together with mu_.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/timefmt.h"
#include "common/timer.h"
#include "session/agent_config.h"
#include "session/byte_tail.h"
#include "session/event_queue.h"
#include "session/launcher.h"
#include "session/one_shot_signal.h"
#include "session/session.h"
#include "session/store.h"

namespace kivo::session {

class Manager;
class RuntimeSession;

inline constexpr size_t kOutputTailBytes = 1 << 20;       // the in-memory output
inline constexpr size_t kRoundReplyBytes = 64 << 10;      // output of the current round
inline constexpr size_t kOutputReadBytes = 8 << 10;       // one pseudo-terminal read
inline constexpr uint16_t kDefaultTerminalCols = 120;
inline constexpr uint16_t kDefaultTerminalRows = 36;
inline constexpr const char* kTerminalClosedText = "\r\n[terminal closed]\r\n";
// How long an ended shell's last output may take to be read before the
// session is marked ended (a background job can keep the terminal open).
inline constexpr std::chrono::milliseconds kDefaultExitOutputDrain{1000};

using EventQueuePtr = std::shared_ptr<EventQueue>;

// A viewer's queue and its way out. Unsubscribe is idempotent and does nothing
// once the session has ended (the session closed the queue then).
class Subscription {
 public:
  Subscription(EventQueuePtr queue, bool headless, std::weak_ptr<RuntimeSession> session)
      : queue_(std::move(queue)), headless_(headless), session_(std::move(session)) {}
  const EventQueuePtr& Queue() const { return queue_; }
  bool Headless() const { return headless_; }
  // The next event; nullopt once the queue is closed and drained.
  std::optional<RuntimeEvent> Next() { return queue_->Pop(); }
  void Unsubscribe();

 private:
  EventQueuePtr queue_;
  bool headless_;
  std::weak_ptr<RuntimeSession> session_;
};

// The browser's screen sent together with an input that holds Enter.
struct InputBaseline {
  std::string text;
  std::string source;
  EventQueuePtr responder;
};

// One outstanding snapshot request (the snapshot protocol fills these in).
struct PendingSnapshotRequest {
  std::shared_ptr<OneShotSignal> waiter;  // closed when answered or cancelled
  bool headless = false;
  int64_t seq = 0;
  int64_t round = 0;
  EventQueuePtr target;
  EventQueuePtr requiredTarget;
  std::string purpose;
  bool applied = false;
};

class RuntimeSession : public std::enable_shared_from_this<RuntimeSession> {
 public:
  struct Init {
    std::weak_ptr<Manager> manager;
    std::shared_ptr<Store> store;  // may be absent
    Session record;
    std::shared_ptr<ProcessHandle> handle;
    int64_t nextSeq = 0;
    TimePoint inputQueueUntil{};
    int startupNotifyMode = 0;
    std::chrono::nanoseconds exitOutputDrain = kDefaultExitOutputDrain;
  };
  static std::shared_ptr<RuntimeSession> Make(Init init);
  ~RuntimeSession();
  RuntimeSession(const RuntimeSession&) = delete;
  RuntimeSession& operator=(const RuntimeSession&) = delete;

  const std::string& ID() const { return id_; }

  // --- reading a session (output concern) ---
  Session Snapshot() const;
  // The last 1 MiB of output.
  std::string OutputSnapshot() const;
  // The size last applied, 120 x 36 in place of one below 80 x 20.
  std::pair<uint16_t, uint16_t> TerminalSize() const;
  bool Closed() const;
  // The raw terminal (preset commands write to it directly); null once closed.
  std::shared_ptr<Terminal> GetTerminal() const;

  // --- viewers ---
  std::shared_ptr<Subscription> Subscribe(bool headless);
  void Unsubscribe(const EventQueuePtr& queue);

  // --- input ---
  // Raw keystrokes. On an ended session: the closed-pipe error.
  Error WriteInput(std::string_view text);
  Error WriteInputFrom(std::string_view text, const EventQueuePtr& source);
  Error WriteInputWithSnapshotBaselineFrom(std::string_view text, const InputBaseline& baseline,
                                           const EventQueuePtr& source);
  Error Resize(uint16_t cols, uint16_t rows);
  // Only the browser that is the active viewer sizes the terminal.
  Error ResizeFrom(uint16_t cols, uint16_t rows, const EventQueuePtr& source);

  // --- recovery bookkeeping ---
  void RecordShellCommandForRecovery(const std::string& line);
  void ConfigureAgentForRecovery(const AgentConfig& agent);
  void MarkAgentExitActivity();

  // --- end ---
  // Ends the runtime on request: viewers' queues closed, terminal closed, the
  // session-ended hook run once. The store and the registry are the caller's.
  void Close();
  // Blocks until the exit waiter has reaped the shell (at once when it never ran).
  void AwaitExit();

  // One chunk of shell output. Only the output reader calls it, so chunks are
  // buffered, sent and numbered in the order they were read.
  void HandleOutput(std::string_view chunk);

 private:
  friend class Manager;
  explicit RuntimeSession(Init init);

  struct Subscriber {
    bool Headless = false;
  };

  // A copy of the record with the version of the change it carries.
  struct RecordCopy {
    Session record;
    int64_t version = 0;
  };

  // --- runtime_session.cpp ---
  // Expects mu_ held. Counts a change of the record and copies it for the store.
  RecordCopy copyForStoreLocked();
  // Writes the copy unless a newer one was stored or the runtime stopped
  // writing; the store's error, success when nothing was written.
  Error persist(const RecordCopy& copy);
  // Output chunk and the record after it, in that order, on one store turn.
  void persistOutput(int64_t seq, const std::string& data, const RecordCopy& copy);
  // The last write of an ended shell; nothing is written after it.
  void persistFinal(const RecordCopy& copy);
  // No write of this runtime reaches the store any more.
  void sealStore();
  std::shared_ptr<Manager> manager() const { return manager_.lock(); }
  // Binds the session to a chat (empty: unbinds) and stores the record.
  std::pair<Session, Error> bindLarkChat(const std::string& chatID);

  // --- runtime_session_output.cpp ---
  void startWorkers();
  void streamOutput();
  // Expects mu_ held. Fans an event out without blocking; headlessOnly for resizes.
  void broadcastLocked(RuntimeEvent ev, bool headlessOnly);

  // --- runtime_session_subscribers.cpp ---
  // Expects mu_ held. Hands a pending snapshot request to a subscriber of its
  // kind; the snapshot protocol decides which one.
  bool dispatchSnapshotRequestLocked(const std::string& id, PendingSnapshotRequest& req);
  // Expects mu_ held. Whether the headless renderer answered the current
  // round's baseline, so a new browser viewer must not take over.
  bool headlessRendererOwnsRoundLocked() const;
  // Expects mu_ held. Cancels every pending snapshot request and drops the
  // preferred sources.
  void cancelSnapshotRequestsLocked();
  // Expects mu_ held. Closes and forgets every subscriber queue.
  void closeSubscribersLocked();

  // --- runtime_session_input.cpp ---
  Error writeInput(std::string_view text, const InputBaseline* baseline, const EventQueuePtr& source);
  // Input activity (line editor, round start); false when the session is closed.
  bool recordInputActivityWithBaseline(std::string_view text, const InputBaseline* baseline,
                                       const EventQueuePtr& source);

  // --- runtime_session_end.cpp ---
  void waitForExit();
  void markTerminal(const std::string& status, int exitCode);
  void closeTerminal();
  void signalSessionEnded();
  // Expects mu_ held. Stops the card auto refresh and the notification timers.
  void stopNotificationTimersLocked();
  // Close for the end of the service: no session-ended hook, nothing stored,
  // so the record stays live and the session is revived after the restart.
  void closeForShutdown();
  // A runtime that never got registered: the shell is hung up and reaped, and
  // no hook runs.
  void discard();

  // --- runtime_session_setup.cpp ---
  Error writeLine(const std::string& line);
  void runRecoveryEnvironmentSetup();
  void runPreStartCommand();
  void runRecoveryCommand();
  // The line that starts an agent command: the agent integration adds the
  // system prompt and the turn-ended notification; without one it is the
  // command itself.
  Result<std::string> agentLaunchCommand(const std::string& command);
  void prepareAgentWorkspaceTrust(const std::string& command);

  // ===== identity and process (fixed at construction) =====
  const std::weak_ptr<Manager> manager_;
  const std::shared_ptr<Store> store_;
  const std::string id_;
  std::shared_ptr<Terminal> terminal_;
  std::shared_ptr<Waiter> process_;

  // ===== locks and guards =====
  mutable std::mutex mu_;
  std::mutex notificationPatchMu_;
  std::once_flag terminalCloseOnce_;
  std::once_flag sessionEndedOnce_;
  bool closed_ = false;

  // ===== the record =====
  Session session_;
  int64_t recordVersion_ = 0;  // raised by every change that is stored

  // ===== store writes (persistMu_) =====
  std::mutex persistMu_;
  int64_t storedVersion_ = 0;
  bool storeSealed_ = false;

  // ===== workers =====
  std::jthread reader_;
  std::jthread waiter_;
  bool workersStarted_ = false;     // set once before the workers run
  OneShotSignal readerDone_;        // the output reader has read its last chunk
  OneShotSignal exitReaped_;        // the exit waiter has reaped the shell
  const std::chrono::nanoseconds exitOutputDrain_;

  // ===== output and viewers =====
  ByteTail output_{kOutputTailBytes};
  ByteTail roundReply_{kRoundReplyBytes};
  std::map<EventQueuePtr, Subscriber> subscribers_;
  int64_t nextSeq_ = 0;
  uint16_t terminalCols_ = kDefaultTerminalCols;
  uint16_t terminalRows_ = kDefaultTerminalRows;
  int64_t stateVersion_ = 0;
  int64_t notifyVersion_ = 0;

  // ===== typed-input line editor =====
  // The session's copy of the shell's command line (the line editor keeps it
  // once typed input goes through it) and the last submitted input.
  std::string lastInputText_;

  // ===== rounds and waiting =====
  struct RoundState {
    std::string snapshotAtRoundStart;
    std::string snapshotAtRoundSource;
    EventQueuePtr snapshotAtRoundResponder;
    uint16_t snapshotAtRoundCols = 0;
    int64_t snapshotAtRoundVersion = 0;
    bool snapshotAtRoundStartSet = false;
    EventQueuePtr capturedInputBaselineResponder;
    bool capturedInputBaselineHeadless = false;
    Timer notifyStableTimer;  // output silence before "waiting"
    TimePoint inputQueueUntil{};
  } round_;

  // ===== structured input =====
  std::string pendingSystemPrompt_;

  // ===== agent turn completion =====
  struct HookState {
    bool agentTurnHookVerified = false;
    bool hookCompletedCurrentRound = false;
    bool hookBackgroundPending = false;
    bool hookCompletionTipClaimed = false;
    TimePoint hookRoundSubmittedAt{};
    std::string hookLastAssistantMessage;
  } hook_;

  // ===== snapshot protocol =====
  struct SnapshotState {
    std::map<std::string, PendingSnapshotRequest> requests;
    int64_t nextSnapshotRequestID = 0;
    int64_t latestAppliedSnapshotRequestID = 0;
    int64_t snapshotRoundGeneration = 0;
    EventQueuePtr preferredBrowserSource;
    EventQueuePtr preferredHeadlessSource;
    int pendingHeadlessSnapshots = 0;
    std::string visibleSnapshot;
    std::string visibleSnapshotSource;
    EventQueuePtr visibleSnapshotResponder;
    uint16_t visibleSnapshotCols = 0;
    int64_t visibleSnapshotVersion = 0;
  } snapshot_;

  // ===== composer readiness, agent restart, workspace switching =====
  bool startupComposerIdle_ = false;
  bool agentRestartPending_ = false;
  bool controlInputActive_ = false;
  std::string pendingAgentDirectory_;

  // ===== workspace trust probe =====
  std::string workspaceTrustAction_;
  std::string workspaceTrustProbeTail_;
  Timer workspaceTrustProbe_;

  // ===== card engine state that the runtime itself touches =====
  struct CardState {
    int startupNotifyMode = 0;  // 4: a start-up card is due for a starting agent
    bool requireLarkChat = false;
    bool notificationRunning = false;
    bool suppressRunningMarker = false;
    std::string lastNotifiedMessageID;
    std::string lastNotifiedContent;
    std::string lastNotifiedRoundHash;
    int64_t notificationUpdateNo = 0;
    int64_t notificationPatchVersion = 0;
    bool terminalMenuActive = false;
    bool autoRefreshEnabled = false;
    std::string autoRefreshMessageID;
    std::shared_ptr<OneShotSignal> autoRefreshStop;
    Timer notifyRetryTimer;
    Timer startupNotifyTimer;
    Timer terminalMenuProbe;
  } card_;
};

}  // namespace kivo::session
