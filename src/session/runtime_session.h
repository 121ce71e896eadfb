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
//   runtime_session_modes.cpp       changing a mode switch of the record
//   runtime_session_control_input.cpp  text typed on the session's behalf
//   agent_directory_switch.h        the directory a workspace switch told the
//                                   agent to move to, until the screen shows it
//   runtime_session_restart.cpp     agent restart and switch
//   agent_launch_state.h            the agent's start, restart and control-input
//                                   state (composer seen idle, restart under way,
//                                   the old agent's output, the launch lines
//                                   begun, the system prompt a launch left)
//   runtime_session_startup_probe.cpp  the start-up composer probe
//   runtime_session_startup_card.cpp   the start phase of the start-up card
//   runtime_session_snapshot.cpp    asking renderers for the screen, applying replies
//   snapshot_protocol.{h,cpp}       the snapshot protocol, a part of its own (requests, the visible snapshot)
//   runtime_session_round_content.cpp  the round's reply text and its diagnostics
//   runtime_session_rounds.cpp      rounds, the silence timer, the input queue rule
//   round_tracker.h                 the round's own state: its start, its output,
//                                   the silence timer, the version counters, the
//                                   delay choice
//   runtime_session_status.cpp      the status transition and the round timers
//   structured_input.cpp            a whole text submitted as one input
//   runtime_session_turn.cpp        the agent's turn-ended report
//   agent_turn.h                    the hook's state of the round (verified,
//                                   completed, the completion tip)
//
// Locks: mu_ (the session lock) guards every field below that is not const and
// not named otherwise. It is taken after the Manager lock, never before it: the
// session reaches its Manager only through SessionHost, whose locking calls
// are never made with mu_ held. The session's card writes (every platform
// request about its cards) are the writes of its card-write queue,
// cardWrites_: they run one at a time, in the order issued, on the shared
// card-write pool, and each takes mu_ only around what it reads and changes,
// never across a request. The store writer's lock is a
// leaf taken under mu_ (chunks are queued in read order); waiting for a commit
// (persist, sealStore) happens with mu_ released.
// Structured submissions go through the session's submit pipeline, which runs
// one text-pause-Enter sequence at a time and holds no lock across the pause.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cards/card_engine.h"
#include "cards/card_markers.h"
#include "cards/card_write_queue.h"
#include "cards/session_cards.h"
#include "cards/waiting_candidates.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/lock_annotations.h"
#include "common/mutex.h"
#include "common/one_shot_signal.h"
#include "common/timefmt.h"
#include "common/timer.h"
#include "screen/terminal_interaction.h"
#include "session/agent_config.h"
#include "session/agent_directory_switch.h"
#include "session/agent_integration.h"
#include "session/agent_launch_state.h"
#include "session/agent_turn.h"
#include "session/byte_tail.h"
#include "session/card_runs.h"
#include "session/chat_input_placement.h"
#include "session/event_queue.h"
#include "session/launcher.h"
#include "session/line_editor.h"
#include "session/round_tracker.h"
#include "session/session.h"
#include "session/session_host.h"
#include "session/snapshot_protocol.h"
#include "session/snapshot_source.h"
#include "session/submit_pipeline.h"
#include "session/store.h"
#include "session/store_writer.h"
#include "session/waiting_notifier.h"
#include "session/workspace_trust_probe.h"

namespace kivo::session {

class RuntimeSession;

inline constexpr size_t kOutputTailBytes = 1 << 20;       // the in-memory output
inline constexpr size_t kOutputReadBytes = 8 << 10;       // one pseudo-terminal read
// A read at least this big is taken as part of a flood: more output follows
// at once, so the viewers are woken once per batch (or after
// kViewerWakeDelay) rather than once per read. A keystroke's echo or a
// prompt is smaller and wakes them at once.
inline constexpr size_t kFloodReadBytes = 1 << 10;
inline constexpr std::chrono::microseconds kViewerWakeDelay{1000};
inline constexpr uint16_t kDefaultTerminalCols = 120;
inline constexpr uint16_t kDefaultTerminalRows = 36;
inline constexpr const char* kTerminalClosedText = "\r\n[terminal closed]\r\n";

using Duration = std::chrono::nanoseconds;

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

// The answer to an agent's turn-ended report. err: the report was refused (a
// wrong token); found false: no live session of that id.
struct AgentTurnReply {
  bool accepted = false;
  Session session;
  bool found = false;
  Error err;
};

class RuntimeSession : public std::enable_shared_from_this<RuntimeSession> {
 public:
  struct Init {
    std::weak_ptr<SessionHost> host;
    std::shared_ptr<StoreWriter> storeWriter;  // may be absent
    Session record;
    std::shared_ptr<ProcessHandle> handle;
    int64_t nextSeq = 0;
    TimePoint inputQueueUntil{};
    cards::StartupCardPhase startupPhase = cards::StartupCardPhase::kNone;
    // How long an ended shell's last output may take to be read before the
    // session is marked ended.
    std::chrono::nanoseconds exitOutputDrain{};
  };
  static std::shared_ptr<RuntimeSession> Make(Init init);
  ~RuntimeSession();
  RuntimeSession(const RuntimeSession&) = delete;
  RuntimeSession& operator=(const RuntimeSession&) = delete;

  const std::string& ID() const { return id_; }

  // --- reading a session (output concern) ---
  Session Snapshot() const;
  // The last 1 MiB of output. The bytes are copied after the session lock
  // is released.
  std::string OutputSnapshot() const;
  // The size last applied, 120 x 36 in place of one below 80 x 20.
  std::pair<uint16_t, uint16_t> TerminalSize() const;
  bool Closed() const;
  // The raw terminal (preset commands write to it directly); null once closed.
  std::shared_ptr<Terminal> GetTerminal() const;

  // --- viewers ---
  // With output, also takes the output so far in the same step, so that
  // the viewer's events continue it exactly: nothing missed, nothing twice.
  std::shared_ptr<Subscription> Subscribe(bool headless, ByteTail::Snapshot* output = nullptr);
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

  // --- snapshot protocol (runtime_session_snapshot.cpp) ---
  // A renderer's answer to a snapshot request. responder is the queue of the
  // viewer connection that sent it; the request id is trimmed first. A reply
  // that matches no outstanding request is only logged.
  void SetVisibleSnapshotResponseFrom(const std::string& screen, const std::string& source,
                                      const std::string& requestID, const EventQueuePtr& responder);
  // Asks a renderer for the screen as it is now and waits for it (without the
  // session lock); true when a fresh snapshot arrived.
  bool RequestFreshSnapshot(Duration timeout);
  // A headless renderer was asked for from outside the snapshot protocol (a
  // chat message, notifications switched on): requests without one wait up
  // to wait for it to subscribe rather than stop it and start another.
  void NoteHeadlessRendererStarting(Duration wait);
  // The headless renderer that was asked for will not come: requests waiting
  // for one end now without a screen.
  void HeadlessRendererStartFailed();

  // --- round content (runtime_session_round_content.cpp) ---
  // The raw reply of the current round after a fresh snapshot (0.8 s).
  std::string CurrentRoundRawContent();
  // The notification text of the current round from the snapshot at hand.
  std::string CachedCurrentRoundContent() const;
  // The notification text after asking for a fresh snapshot within timeout;
  // second: whether the snapshot was fresh.
  std::pair<std::string, bool> CurrentRoundContentWithFreshSnapshot(Duration timeout);
  // What the round's reply is picked from, 15 named values.
  Json CurrentRoundDebug() const;

  // --- rounds (runtime_session_rounds.cpp) ---
  // A new round for a whole text submitted as one input (the reply bridge
  // queues chat input with it). Nothing is marked while the current round's
  // chat message still waits for its answer's card: false then, and the
  // queued input opens its round when it is typed.
  bool MarkStructuredInputActivity(const std::string& text);
  // Asks renderers for the screen before a structured input's round starts
  // (2.5 s budget, responder preferred). Call without any session lock.
  bool PrepareInputSnapshotBaselineFrom(const EventQueuePtr& responder);
  // Whether chat input must wait in the reply bridge's queue.
  bool ShouldQueueInputWhileRunning();
  // A terminal menu is shown or being answered (the flag, or one on screen).
  bool TerminalMenuActive() const;
  // The Feishu/Lark user that the session's next cards mention; empty clears.
  void SetNotificationMentionOpenID(const std::string& openID);
  std::string NotificationMentionOpenID() const;

  // --- chat input (runtime_session_chat_input.cpp) ---
  // Types a chat message's input now or has it wait, by the session's own
  // rule: enqueue hands the input to the chat's queue at the point the rule
  // needs (startup: it waits for the agent to start). Says which it did;
  // TypeNow leaves the typing to the caller.
  ChatInputPlacement PlaceChatInput(const ChatInputOffer& offer, const std::function<void(bool startup)>& enqueue);

  // --- card settings and phases the reply bridge drives (runtime_session_card_settings.cpp,
  //     runtime_session_startup_card.cpp, runtime_session_running_card.cpp) ---
  // The name the session's cards show in assistant mode (trimmed).
  void SetNotificationAssistantName(const std::string& name);
  std::string NotificationAssistantName() const;
  // Cards are held back while the session has no bound chat.
  void RequireLarkChatForNotifications();
  // The agent program is starting: chat input waits and no running card is sent.
  bool DiscardingStartupNotifications() const;
  // Start presets are being typed: waiting cards are held back until
  // FinishStartupNotifications, whose final card follows 2 s after the last output.
  void SuppressStartupNotifications();
  void FinishStartupNotifications();
  // The start-up card while the agent starts; its message id, empty when none was sent.
  std::string BeginStartupNotification(const std::string& mentionOpenID);
  // The running card of a new round, or the given card anchored as the current one.
  void NotifyInputRunningOnMessage(const std::string& messageID);
  void NotifyInputRunning();
  // The same running card for the round of an input just typed, its write
  // posted to the card-write queue rather than waited for; then (when set)
  // runs on a thread of its own once the card went out, or at once when no
  // card is due.
  void PostInputRunning(std::function<void()> then);
  // A fresh card for the next queued input: the current card is frozen.
  void CreateNewRunningNotification(const std::string& mentionOpenID, const std::string& inputMessageID);

  // --- card sending (runtime_session_notify.cpp, runtime_session_waiting.cpp,
  //     runtime_session_running_card.cpp) ---
  // Call these without any lock of the session. The hand-overs are made by a
  // write of the session's card-write queue, as said.
  // The record completed with the session's current settings (mode switches,
  // topic, bot input, assistant name, workspaces, agents, console link).
  WaitingNotification DecorateWaitingNotification(const WaitingNotification& n) const;
  // Decoration and the card's origin, then one hand-over to the notifier (its
  // own layers repeat what a quick repeat can mend; the card retry policy
  // says which). Called from a write of the card-write queue.
  Result<WaitingNotificationResult> HandOverWaitingCard(const WaitingNotification& n);
  Error HandOverRunningMarker(WaitingNotifier& notifier, bool running, const WaitingNotification& n);
  // One run of the waiting card for notifyVersion: the card goes out, or the
  // run retries while the screen is not ready, or stops. Once the screen is
  // read, the card's write is one write of the card-write queue: waited for,
  // or (waitForWrite false: a run handed off, which nobody waits for) posted.
  void NotifyIfStillWaitingWithMode(int64_t notifyVersion, bool immediate, bool freshSnapshot,
                                    bool waitForWrite = true);
  void NotifyIfStillWaitingForInteraction(int64_t notifyVersion);
  // Builds the running (or waiting) marker of the current card and sends it.
  void UpdateCurrentNotificationRunning(bool running);
  // Sends a marker built earlier; dropped when its card is frozen, no longer
  // current, or a newer update overtook it.
  void UpdateNotificationRunning(bool running, const WaitingNotification& n);
  // Patches a superseded (frozen) card to its disabled form.
  void UpdateDisabledNotification(const WaitingNotification& n);
  // The start-up card is done: "Agent 启动完成。".
  void CompleteStartupNotification();
  // The id names the start-up card of an agent that is still starting.
  bool ActiveStartupNotification(const std::string& messageID) const;

  // --- structured submission (structured_input.cpp, on the session's submit_pipeline.h) ---
  // A whole text as one input, queued behind the submissions before it:
  // chat messages, the console's submit box, card buttons, agent restart
  // prompts, workspace switches. Returns at once; done, when given, gets the
  // outcome on a worker of the pipeline. A submission that starts a round
  // takes over a second (pause, baseline snapshot).
  void Submit(SubmitOptions options, SubmitDone done = {});
  // The same, waiting for the outcome. Never call it from a pipeline's
  // completion or from a viewer's reader thread, whose replies the baseline
  // waits for.
  Error SubmitAndWait(SubmitOptions options);

  // --- agent restart and switch (runtime_session_restart.cpp) ---
  // Both stop the agent in the terminal's foreground and launch the next one
  // on a thread of their own; the result only says whether the restart was
  // accepted. A prompt, when given, is typed once the new agent's composer is
  // shown; mentionOpenID is the chat user that the start-up card mentions.
  Error RestartAgentWithLarkNotification(const std::string& prompt, const std::string& mentionOpenID);
  // Restarts with another of the Manager's agent options; the option launched.
  Result<AgentOption> SwitchAgentWithLarkNotification(const std::string& optionID, const std::string& prompt,
                                                      const std::string& mentionOpenID);

  // --- card actions on the session's menus and cards (runtime_session_interaction.cpp) ---
  // Refuses an action of the card messageID with "notification message is
  // disabled" when that card is frozen, or when the session has a current card
  // and it is another one; a blank id passes.
  Error ValidateNotificationAction(const std::string& messageID);
  // The option a card's select chose from the menu the card offers; the menu
  // is consumed (the same menu is not offered again in this round). Every
  // stale or mismatched choice is refused with one user-facing text.
  Result<screen::TerminalInteractionOption> ConsumeTerminalInteraction(const std::string& interactionID,
                                                                      const std::string& optionID,
                                                                      const std::string& messageID);
  // The choice taken from the menu could not be typed: the menu is offered
  // again (on the session's next card) instead of counting as answered.
  void ReturnTerminalInteraction(const std::string& interactionID);

  // Types the option a card chose from the terminal menu: the arrow keys one
  // at a time, a check that the cursor is on the chosen row, then the rest of
  // its keys and Enter. The errors are user-facing texts.
  Error SubmitTerminalMenuSelection(const std::string& optionID, const std::string& label,
                                    const std::string& description, const std::string& input,
                                    bool submitWithEnter);

  // --- card refresh and auto refresh (runtime_session_refresh.cpp,
  //     runtime_session_auto_refresh.cpp) ---
  // A card's update number, where a card action gives one: only a value
  // above 0 replaces the session's own.
  // Manual refresh: the start-up card with a fresh screen while the agent
  // starts, else the round's card; a successful round refresh schedules one
  // delayed auto refresh.
  Error RefreshNotificationMessage(const std::string& messageID, int64_t updateNo = 0);
  // The card's controls changed: patched without reading the round again.
  Error RefreshNotificationControls(const std::string& messageID, int64_t updateNo = 0);
  Error RefreshNotificationControlsPreservingContent(const std::string& messageID, int64_t updateNo = 0);
  // The timer's refresh; nothing in agent mode.
  Error AutoRefreshNotificationMessage(const std::string& messageID, int64_t updateNo = 0);
  // Off when on (whatever the message), else on for the card; the new state.
  Result<bool> ToggleAutoRefresh(const std::string& messageID);
  Result<bool> ToggleAutoSummary();
  bool AutoSummaryEnabled() const;
  // Refuses only a frozen card ("notification message is disabled").
  Error ValidateNotificationRefresh(const std::string& messageID);

  // --- what card actions read and submit (runtime_session_card_actions.cpp) ---
  // The startup form's input: valid only for the start-up card of an agent
  // that is still starting; typed without a new round, Enter unless digits.
  Error SubmitStartupCardInput(const std::string& input, const std::string& messageID,
                               const std::string& operatorOpenID);
  std::string StartupNotificationMessageID() const;
  bool NotificationMessageFrozen(const std::string& messageID) const;
  // The kind of the menu the session's card offers ("" when none).
  std::string PendingTerminalInteractionKind() const;
  // Held by a card's menu choice for its whole run: two choices for one
  // session are handled one after the other.
  std::mutex& TerminalMenuInputMutex() { return terminalMenuInputMu_; }

  // --- recovery bookkeeping ---
  void RecordShellCommandForRecovery(const std::string& line);
  void ConfigureAgentForRecovery(const AgentConfig& agent);
  void MarkAgentExitActivity();

  // --- topic naming (runtime_session_topic_name.cpp) ---
  // A topic session whose name ends with untitledSuffix takes replacement in
  // place of that ending, once, in memory and in the store; any other session
  // is left as it is. The store's error.
  Error RenameUntitledTopic(const std::string& untitledSuffix, const std::string& replacement);

  // --- end ---
  // Ends the runtime on request: viewers' queues closed, terminal closed, the
  // session-ended hook run once. The store and the registry are the caller's.
  void Close();
  // Blocks until the exit waiter has reaped the shell (at once when it never ran).
  void AwaitExit();
  // The same with a deadline; whether the shell was reaped by then.
  bool AwaitExitUntil(std::chrono::steady_clock::time_point until);

  // One chunk of shell output. Only the output reader calls it, so chunks are
  // buffered, sent and numbered in the order they were read.
  void HandleOutput(std::string_view chunk);

 private:
  // The reader's own entry: `launchesWhenRead` is the count of launch lines
  // begun when the chunk came off the terminal.
  // roomTaken: the caller found room in the store's backlog (the loop's reader).
  void handleOutputRead(std::string_view chunk, uint64_t launchesWhenRead, bool roomTaken = false);
  // Expects mu_ held. Wakes the viewers a flood's reads left unwoken, after
  // kViewerWakeDelay unless a later read wakes them first.
  void scheduleViewerWakeLocked() KIVO_REQUIRES(mu_);
  friend class Manager;
  friend struct RuntimeSessionTestPeer;  // tests look at snapshot requests and counters
  explicit RuntimeSession(Init init);

  // A viewer, as the snapshot protocol finds renderers among them.
  using Subscriber = SnapshotViewer;

  // A copy of the record with the version of the change it carries.
  struct RecordCopy {
    Session record;
    int64_t version = 0;
  };

  // --- card refresh and auto refresh (runtime_session_refresh.cpp,
  //     runtime_session_auto_refresh.cpp) ---
  // The start-up card of an agent still starting, patched with the screen
  // (withScreen) or its last text; handled false: not such a card, the
  // caller refreshes the round's card instead.
  struct StartupRefresh {
    bool handled = false;
    Error err;
  };
  StartupRefresh refreshStartupNotification(const std::string& messageID, bool withScreen, int64_t updateNo);
  // The round's card: manual (a refresh on request), controlsOnly (the
  // card's last text again, the screen not read); neither: the timer's.
  Error refreshNotificationMessage(const std::string& messageID, bool manual, bool controlsOnly, int64_t updateNo);
  // The Manager's interval, read anew for every wait.
  Duration autoRefreshDelay() const;
  // The loop waits holding the session only weakly; each tick takes it for
  // the tick alone. Ends when stop is closed or no longer the session's.
  static void autoRefreshLoop(std::weak_ptr<RuntimeSession> weak, std::shared_ptr<OneShotSignal> stop);
  // One auto refresh of the card an interval after a manual refresh.
  void scheduleAutoRefreshOnce(const std::string& messageID);

  // --- runtime_session_recovery.cpp ---
  // Expects mu_ held. Records the first statement of command that starts a
  // known agent (mode, kind, start and resume command, home); false when none does.
  bool recordAgentLaunchLocked(const std::string& command, const RecoveryContext& ctx) KIVO_REQUIRES(mu_);

  // --- runtime_session.cpp ---
  // Expects mu_ held. Counts a change of the record and copies it for the store.
  RecordCopy copyForStoreLocked() KIVO_REQUIRES(mu_);
  // Hands the copy to the store writer unless a newer one was accepted or the
  // runtime stopped writing, and waits until it is committed; the store's
  // error, success when nothing was written.
  Error persist(const RecordCopy& copy);
  Error persist(const RecordCopy& copy, const Context& ctx);
  // Like persist, without waiting: the writer commits it with its next batch.
  // For typed input, whose keystroke must not wait for a commit.
  void persistLater(const RecordCopy& copy);
  // The last write of an ended shell, after every chunk it read; nothing is
  // written after it.
  void persistFinal(const RecordCopy& copy);
  // Stores the record as it is now, in order with every other write.
  Error persistCurrent(const Context& ctx);
  // Commits what this runtime handed over so far; nothing later reaches the store.
  void sealStore();
  // The owning Manager, through what a session may ask of it.
  std::shared_ptr<SessionHost> manager() const { return manager_.lock(); }
  // Binds the session to a chat (empty: unbinds) and stores the record.
  std::pair<Session, Error> bindLarkChat(const std::string& chatID);

  // --- runtime_session_output.cpp ---
  // The output reader on the shared event loop (a thread of its own for a
  // terminal the loop cannot watch), then the exit waiter.
  void startWorkers();
  // The loop's call: one read of output that is ready, or none while the
  // store's backlog is full (the terminal's next turn comes once it has room).
  ReadTurn outputReady();
  // The reader's thread, for a terminal the loop cannot watch.
  void streamOutput();
  // One read's outcome: the chunk handled, or the end; false at the end.
  bool takeRead(const Result<size_t>& n, const char* buf, bool roomTaken = false);
  // The last chunk has been read (or the terminal closed): the exit may end
  // the session, on this thread when finishHere, else on a thread of its own.
  void outputEnded(bool finishHere = true);
  // Expects mu_ held. Fans an event out without blocking; headlessOnly for resizes.
  // holdWake: output of a flood (see kFloodReadBytes).
  void broadcastLocked(RuntimeEvent ev, bool headlessOnly, bool holdWake = false) KIVO_REQUIRES(mu_);

  // --- runtime_session_subscribers.cpp ---
  // Expects mu_ held. Closes and forgets every subscriber queue.
  void closeSubscribersLocked() KIVO_REQUIRES(mu_);

  // --- runtime_session_input.cpp ---
  Error writeInput(std::string_view text, const InputBaseline* baseline, const EventQueuePtr& source);
  // Input activity (line editor, round start); false when the session is closed.
  bool recordInputActivityWithBaseline(std::string_view text, bool changesState, const InputBaseline* baseline,
                                       const EventQueuePtr& source);

  // --- runtime_session_snapshot.cpp ---
  // Expects mu_ held. Whether the headless renderer owns the current round,
  // so a new browser viewer must not take over from it.
  bool headlessRendererOwnsRoundLocked() const KIVO_REQUIRES(mu_);
  struct SnapshotAttempt {
    bool fresh = false;
    bool attempted = false;
  };
  bool requestFreshSnapshotFrom(Duration timeout, std::string_view purpose, EventQueuePtr required);
  SnapshotAttempt requestFreshSnapshotAttempt(Duration budget, bool preferHeadless, const std::string& purpose,
                                              const EventQueuePtr& required);
  void setVisibleSnapshot(const std::string& screen, std::string source, std::string requestID,
                          const EventQueuePtr& responder);
  // Expects mu_ held.
  bool isSubscriberOfKindLocked(const EventQueuePtr& queue, bool headless) const KIVO_REQUIRES(mu_);
  bool isBrowserSubscriberLocked(const EventQueuePtr& queue) const KIVO_REQUIRES(mu_);
  // Expects mu_ held. The kind of renderer of an agent's screen, as its
  // recorded commands name it.
  std::string agentKindLocked() const KIVO_REQUIRES(mu_);
  // Expects mu_ held. A terminal menu on the visible snapshot, when that
  // snapshot is a buffer capture taken in the current round.
  std::optional<screen::TerminalInteraction> activeTerminalMenuLocked() const KIVO_REQUIRES(mu_);

  // --- runtime_session_interaction.cpp ---
  // Expects mu_ held. The interaction the next card offers (recorded as the
  // pending one, bound to messageID), or none.
  std::optional<screen::TerminalInteraction> notificationInteractionLocked(cards::CardEngine* engine,
                                                                          const std::string& messageID)
      KIVO_REQUIRES(mu_);
  // Expects mu_ held. A Codex picker that this round's input opened, read off
  // the body the card would show. engine may be null.
  std::optional<screen::TerminalInteraction> codexTerminalInteractionLocked(cards::CardEngine* engine) const
      KIVO_REQUIRES(mu_);
  // Expects mu_ held. The agent context a card's header shows, with the
  // directory a workspace switch is still on its way to in place of the screen's.
  std::optional<screen::TerminalAgentContext> notificationAgentContextLocked() KIVO_REQUIRES(mu_);
  // Expects mu_ held.
  Error validateNotificationActionLocked(const std::string& messageID) const KIVO_REQUIRES(mu_);

  // --- runtime_session_terminal_menu.cpp ---
  // Expects mu_ held. Watches an agent's output for hints of a menu and asks
  // for a fresh screen shortly after one.
  void scheduleTerminalMenuProbeLocked(std::string_view bytes) KIVO_REQUIRES(mu_);
  void probeTerminalMenu();

  // --- runtime_session_round_content.cpp ---
  // Expects mu_ held.
  NotifyTextAnchorPolicy notifyTextAnchorPolicyLocked() const KIVO_REQUIRES(mu_);
  // Expects mu_ held. The screen a round's reply is picked from against.
  const std::string& roundBaseSnapshotLocked() const KIVO_REQUIRES(mu_);
  // Expects mu_ held. The visible snapshot, as the screen a card is read from.
  cards::CardScreen visibleCardScreenLocked() const KIVO_REQUIRES(mu_);
  // Expects mu_ held. engine may be null.
  std::string currentNotifyContentLocked(cards::CardEngine* engine) const KIVO_REQUIRES(mu_);
  std::string cleanLarkNotifyContentForAgentLocked(cards::CardEngine* engine, const std::string& text) const
      KIVO_REQUIRES(mu_);

  // --- runtime_session_rounds.cpp ---
  // A card that a new round replaced, to be patched to its disabled form,
  // and the answer of the round it overtook when that answer had come but
  // not reached its card.
  struct DisabledCardUpdate {
    bool due = false;
    WaitingNotification card;
    std::optional<WaitingNotification> overtakenAnswer;
  };
  // What round logic reads of the Manager before it takes mu_.
  struct RoundSettings {
    std::shared_ptr<cards::CardEngine> cards;
    std::shared_ptr<CardRuns> runs;  // set exactly when cards is
    std::shared_ptr<AgentIntegration> agents;
    RecoveryContext recovery;        // filled only when a line may be submitted
    bool notifierAvailable = false;  // likewise
    Duration fastWaiting{};
    Duration conservativeWaiting{};
  };
  RoundSettings roundSettings(bool forSubmission) const;
  // (runtime_session_overtaken.cpp)
  // Whether the session's agent reports each turn it ends (and has started).
  bool reportsTurnsLocked() const KIVO_REQUIRES(mu_);
  // A round is submitted while the one before still waits for its answer:
  // that one is kept for the agent's next report, or, when its turn was
  // reported already, its answer card to send now.
  std::optional<WaitingNotification> overtakeRoundLocked(const RoundSettings& rs) KIVO_REQUIRES(mu_);
  // The card that carries an overtaken round's answer; nullopt when the
  // round has no chat message or no card may go out.
  std::optional<WaitingNotification> overtakenAnswerCardLocked(cards::CardEngine* engine,
                                                               const cards::OvertakenRound& round,
                                                               const std::string& message) KIVO_REQUIRES(mu_);
  // Posted as a write of the card-write queue (deliverOvertakenAnswer is
  // that write); a failure is tried again after the card timing's resend
  // delays.
  void sendOvertakenAnswer(WaitingNotification card, size_t attempt);
  void deliverOvertakenAnswer(const WaitingNotification& card, size_t attempt);

  // Expects mu_ held.
  DisabledCardUpdate markInputActivityLocked(const RoundSettings& rs, bool submitted,
                                             const std::string& previousInput) KIVO_REQUIRES(mu_);
  DisabledCardUpdate markInputActivityLockedWithPreviousRoundState(const RoundSettings& rs, bool submitted,
                                                                   const std::string& previousInput,
                                                                   bool previousRoundUnfinished,
                                                                   bool keepRunningCard,
                                                                   bool inputReachedAgent = true) KIVO_REQUIRES(mu_);
  // typed: the text was written to the terminal (the chat queue's marker
  // of a round writes nothing).
  // False when a queue marker (typed false) was not applied: the current
  // round's chat answer is still due.
  bool markStructuredInputActivity(const std::string& text, std::optional<bool> previousRoundUnfinished,
                                   bool keepRunningCard, const std::vector<std::string>& inputMessageIDs,
                                   bool typed = true);
  // The current round was typed to the agent from a chat message whose
  // answer has not reached a card yet (its turn unreported, or reported with
  // no waiting card sent).
  bool chatAnswerDueLocked() const KIVO_REQUIRES(mu_);
  bool structuredInputPreviousRoundUnfinished() const;
  // Expects mu_ held.
  bool previousRoundUnfinishedLocked(const std::string& previousInput) const KIVO_REQUIRES(mu_);
  bool browserOwnsCurrentRoundLocked() const KIVO_REQUIRES(mu_);
  bool prepareInputSnapshotBaselineFrom(Duration budget, const EventQueuePtr& responder);
  // Expects mu_ held.
  void updateRecoveryFromSubmittedInputLocked(const RoundSettings& rs, const std::string& text) KIVO_REQUIRES(mu_);
  DisabledCardUpdate disabledNotificationLocked(const RoundSettings& rs, const std::string& messageID) const
      KIVO_REQUIRES(mu_);
  // After mu_ is released. Typed input (typed) does not wait for the record's commit.
  void finishInputActivity(const RoundSettings& rs, const DisabledCardUpdate& disabled,
                           const std::optional<RecordCopy>& copy, bool browserOwnsRound, bool typed);
  // Expects mu_ held. Restarts the output-silence timer.
  void resetNotifyStableTimerLocked(const RoundSettings& rs) KIVO_REQUIRES(mu_);
  Duration notifyStableDelayLocked(const RoundSettings& rs) KIVO_REQUIRES(mu_);
  void notifyAfterStable(int64_t stateVersion);
  // Expects mu_ held.
  bool hasPendingCodexInteractionLocked(cards::CardEngine* engine) const KIVO_REQUIRES(mu_);
  // Expects mu_ held. The views point into the holders and the session's fields.
  cards::RoundScreen roundScreenLocked(std::string& outputHolder, std::string& inputHolder) const KIVO_REQUIRES(mu_);
  // Hands a session to the card engine on a thread of its own.
  void notifyWaitingDetached(int64_t notifyVersion, bool immediate, bool freshSnapshot);
  void notifyInteractionDetached(int64_t notifyVersion);

  // --- structured_input.cpp ---
  // One submission between its two halves.
  struct TypedSubmission {
    SubmitOptions options;
    bool pressEnter = true;
    std::string submitted;  // the text as typed, the system prompt included
    std::string promptUsed;
    std::optional<bool> previousRoundUnfinished;
  };
  Result<std::optional<Duration>> typeSubmission(TypedSubmission& t);
  Error enterSubmission(TypedSubmission& t);
  Error writeTerminalAll(std::string_view bytes);

  // --- runtime_session_turn.cpp ---
  AgentTurnReply completeAgentTurn(const Context& ctx, const std::string& token, const std::string& threadID,
                                   const std::string& turnID, const std::string& lastAssistantMessage,
                                   std::optional<bool> backgroundTasksPending);

  // --- runtime_session_end.cpp ---
  // The exit waiter on the shared event loop, or on a thread of its own.
  void watchExit();
  // The shell has ended: reaps it, then ends the session once the output has
  // been drained (or exitOutputDrain passed).
  void shellExited();
  void finishExit();
  void markTerminal(SessionStatus status, int exitCode);
  void closeTerminal();
  void signalSessionEnded();
  // Close for the end of the service: no session-ended hook, nothing stored,
  // so the record stays live and the session is revived after the restart.
  void closeForShutdown();
  // SIGKILL to the shell's process group while it has not been reaped.
  void killShell();
  // A runtime that never got registered: the shell is hung up and reaped, and
  // no hook runs.
  void discard();

  // --- runtime_session_status.cpp ---
  // Expects mu_ held. The only place a session's status changes (and so the
  // only place it starts waiting): sets it and UpdatedAt, raises the round's
  // counters asked for (round_tracker.h says which does what) and logs a real
  // change under cause. The notify version after it.
  int64_t transitionStatusLocked(std::string_view cause, SessionStatus to, StatusVersions versions)
      KIVO_REQUIRES(mu_);
  // Expects mu_ held. Stops the output-silence timer and the card retry timer;
  // withStartupCard also the start-up card's timer.
  void stopRoundTimersLocked(bool withStartupCard = false) KIVO_REQUIRES(mu_);
  // Expects mu_ held. Stops the card auto refresh and every notification timer.
  void stopNotificationTimersLocked() KIVO_REQUIRES(mu_);

  // --- workspace trust on screen (runtime_session_workspace_trust.cpp) ---
  static constexpr std::chrono::milliseconds kWorkspaceTrustSnapshotBudget{1200};
  // Expect mu_ held. The probe: output that mentions trust (and any output
  // while a probe is pending) asks for a fresh screen once it rests.
  void scheduleWorkspaceTrustProbeLocked(std::string_view output) KIVO_REQUIRES(mu_);
  void armWorkspaceTrustProbeLocked() KIVO_REQUIRES(mu_);
  // Expects mu_ held. Types the key that answers a trust question on the
  // visible snapshot; true when it typed one.
  bool autoTrustWorkspaceLocked() KIVO_REQUIRES(mu_);
  void probeWorkspaceTrust(int64_t historyWhenArmed);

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

  // --- mode switches (runtime_session_modes.cpp) ---
  // Applies change to the record (and sets its updated time) under mu_, then
  // stores it; the record as changed and the store's error.
  std::pair<Session, Error> changeRecord(const std::function<void(Session&)>& change);

  // --- workspace switching (runtime_session_control_input.cpp) ---
  // Text typed on the session's behalf is under way: its echo is no reply.
  Error beginControlInput();
  void cancelControlInput();
  // The directory the agent was told to move to, in memory and in the store.
  std::pair<Session, Error> recordSwitchedDirectory(const std::string& dir);

  // --- agent restart (runtime_session_restart.cpp) ---
  struct AgentRestartFollowUp {
    std::string prompt;
    std::string mentionOpenID;
  };
  struct AgentRestartPlan {
    std::string launch;  // the command typed into the shell
    std::string id;
    std::string kind;
    std::string start;   // recorded as the agent's start command when not empty
    std::string resume;  // recorded as its resume command when not empty
  };
  Error restartAgentAfterConfirmedExit(AgentRestartPlan plan, AgentRestartFollowUp followUp);
  // The restart's own thread: stop, launch, follow-up.
  void runAgentRestart(const AgentRestartPlan& plan, const AgentRestartFollowUp& followUp);
  Error terminateAgentForegroundProcess(const std::shared_ptr<Terminal>& terminal, Duration deadline);
  bool waitForRestartedAgentComposer(const std::string& kind, int64_t earlierVersion, int64_t earlierHistory,
                                     Duration wait);
  // The old agent's exit was not confirmed: nothing was typed.
  void finishAgentRestartFailure();
  // The old agent is gone but the new one could not be launched (launched
  // false: the session is left in its shell) or not be prompted.
  void finishAgentRestartContextFailure(const std::string& text, bool launched);
  // The end both failures share: the text goes on the start-up card when
  // there is one, else on the current card, and the record is stored. The
  // first half runs under mu_ (the current card's text, the record's copy),
  // the second after it is let go.
  struct AgentRestartFailureEnd {
    std::string text;
    bool startupCard = false;
    RecordCopy copy;
  };
  AgentRestartFailureEnd endAgentRestartFailureLocked(std::string text) KIVO_REQUIRES(mu_);
  void endAgentRestartFailure(const AgentRestartFailureEnd& end);

  // --- start-up composer probe (runtime_session_startup_probe.cpp) ---
  // Expects mu_ held. Arms the probe while an agent starts (called with every
  // chunk of output and by the probe itself).
  void scheduleStartupComposerProbeLocked() KIVO_REQUIRES(mu_);
  void probeStartupComposer();

  // --- start-up card (runtime_session_startup_card.cpp) ---
  // Expects mu_ held. A new agent start begins with fresh start-up card state.
  void resetStartupNotificationLocked(const std::string& mentionOpenID) KIVO_REQUIRES(mu_);
  // The start-up card's message id; empty when none was sent.
  void finishStartupNotification(const std::string& text, bool failed);
  void failStartupNotification(const std::string& text);
  // A start that failed before its start-up card went out: the card is sent
  // and ended as failed with text, on a thread of its own.
  void failStartupBeforeCard(const std::string& text);
  // Ends the start-up card with a failure noted by failStartupBeforeCard,
  // unless the card is still being created (its creator settles it then).
  void settleStartupFailure();
  // Expects mu_ held. The final check after start presets, delay from now.
  void scheduleStartupNotifyFinalLocked(std::chrono::nanoseconds delay) KIVO_REQUIRES(mu_);

  // --- waiting card (runtime_session_waiting.cpp, runtime_session_running_card.cpp) ---
  // The candidates and markers are composed in cards/ (waiting_candidates.h,
  // card_markers.h) on a view of the session; the session makes the records.
  // Which card's menu a view reads (recording it as the pending one).
  enum class ViewMenu { kNone, kRoundCard, kStartupCard };
  // Expects mu_ held. The session's values the card logic reads now; engine may be null.
  cards::WaitingView waitingViewLocked(cards::CardEngine* engine, ViewMenu menu) KIVO_REQUIRES(mu_);
  // Expects mu_ held. The identity of the round's card (session, chat, input, mention).
  WaitingNotification roundCardLocked(const std::string& content) const KIVO_REQUIRES(mu_);
  // Expects mu_ held. The record of a ready candidate: a round card with the
  // agent context its header shows, or the start-up card.
  WaitingNotification waitingCardLocked(const cards::WaitingCandidate& candidate) KIVO_REQUIRES(mu_);
  // Expects mu_ held. The record of a marker of the current card.
  WaitingNotification markerCardLocked(const cards::CardMarker& marker) const KIVO_REQUIRES(mu_);
  // Expects mu_ held.
  bool visibleSnapshotStaleForCurrentRoundLocked() const KIVO_REQUIRES(mu_);
  bool stillWaitingLocked(int64_t notifyVersion) const KIVO_REQUIRES(mu_);
  // Expects mu_ held. Arms the card's next try for notifyVersion (1 s; 30 s
  // once it has been retried for 5 minutes).
  void rescheduleNotifyRetryLocked(int64_t notifyVersion) KIVO_REQUIRES(mu_);
  // Expects to run as a write of the card-write queue, mu_ not held. Sends a
  // marker unless its card is frozen, no longer current, or a newer update
  // overtook it.
  void sendNotificationRunningMarker(WaitingNotifier& notifier, bool running, const WaitingNotification& n);
  // The write of the waiting card's run for version, once the screen is read:
  // the candidate composed, the card sent and its answer taken.
  void writeWaitingCard(int64_t version, bool starting, cards::CardEngine* engine, WaitingNotifier* notifier);
  // A running card begun under the session's lock, its write still to come.
  struct RunningCardWrite {
    WaitingNotification card;
    int64_t version = 0;
    const char* source = "input";
    std::shared_ptr<SessionHost> manager;
  };
  // Begins the round's running card; nullopt when none is due (no
  // notifications, a card already current, the session ended).
  std::optional<RunningCardWrite> beginRunningCardWrite(const std::string& messageID);
  // The write itself, as one write of the card-write queue: skipped when a
  // later write overtook it, else sent and its answer taken.
  void writeRunningCard(const RunningCardWrite& write);
  // The state after a waiting card went out. Expects to run as a write of the
  // card-write queue.
  struct WaitingSend {
    int64_t notifyVersion = 0;
    bool starting = false;
    bool claimedTip = false;
    std::string hash;
    WaitingNotification card;
    cards::CardScreen screen;  // the screen the card was read from
    std::string lastInput;
    int64_t roundVersion = 0;
  };
  void afterWaitingSend(const WaitingSend& send, const WaitingNotificationResult& result);
  // A reply card the notifier could not send: tried again after each delay
  // of the card timing; after the last failure the next queued input follows.
  void scheduleWaitingResend(std::shared_ptr<WaitingSend> send, size_t attempt);
  // A write of the card-write queue.
  void resendWaitingCard(const std::shared_ptr<WaitingSend>& send, size_t attempt);
  // Takes a pause of the card timing.
  void cardPause(std::chrono::nanoseconds d) const;

  // ===== identity and process (fixed at construction) =====
  const std::weak_ptr<SessionHost> manager_;
  const std::shared_ptr<StoreWriter::Lane> storeLane_;  // absent without a store
  const std::string id_;
  const std::shared_ptr<Terminal> terminal_;
  const std::shared_ptr<Waiter> process_;

  // ===== locks and guards =====
  mutable Mutex mu_{kRequestFree};  // no platform request is made under it
  // The session's card writes, in the order issued (card_write_queue.h).
  cards::CardWriteQueue cardWrites_;
  std::once_flag terminalCloseOnce_;
  std::once_flag sessionEndedOnce_;
  bool closed_ KIVO_GUARDED_BY(mu_) = false;

  // ===== the record =====
  Session session_ KIVO_GUARDED_BY(mu_);
  int64_t recordVersion_ KIVO_GUARDED_BY(mu_) = 0;  // raised by every change that is stored

  // ===== workers =====
  // Threads only for a terminal or process the shared event loop cannot watch.
  std::jthread reader_;
  std::jthread waiter_;
  bool workersStarted_ KIVO_GUARDED_BY(mu_) = false;  // set once before the workers run
  OneShotSignal exitReaped_;        // the exit waiter has reaped the shell
  const std::chrono::nanoseconds exitOutputDrain_;
  // The end of life: the shell reaped and the output drained, in either order.
  Mutex endMu_;
  bool outputEnded_ KIVO_GUARDED_BY(endMu_) = false;    // the reader has read its last chunk
  bool shellExited_ KIVO_GUARDED_BY(endMu_) = false;    // reaped; exitResult_ holds the wait's answer
  bool exitFinishing_ KIVO_GUARDED_BY(endMu_) = false;  // finishExit has been started
  Error exitResult_ KIVO_GUARDED_BY(endMu_);
  Timer exitDrainTimer_ KIVO_GUARDED_BY(endMu_);

  // ===== output and viewers =====
  ByteTail output_ KIVO_GUARDED_BY(mu_){kOutputTailBytes};
  std::map<EventQueuePtr, Subscriber> subscribers_ KIVO_GUARDED_BY(mu_);
  Timer viewerWake_ KIVO_GUARDED_BY(mu_);  // pending while a flood's wake is held back
  int64_t nextSeq_ KIVO_GUARDED_BY(mu_) = 0;
  uint16_t terminalCols_ KIVO_GUARDED_BY(mu_) = kDefaultTerminalCols;
  uint16_t terminalRows_ KIVO_GUARDED_BY(mu_) = kDefaultTerminalRows;

  // ===== typed-input line editor =====
  // The session's copy of the shell's command line and the last input.
  InputLineEditor input_ KIVO_GUARDED_BY(mu_);

  // ===== rounds and waiting =====
  // The round's start and output, the silence timer, the state and notify
  // versions, the chat input queue window and the waiting-delay choice.
  RoundTracker round_ KIVO_GUARDED_BY(mu_);

  // ===== structured input =====
  const std::shared_ptr<SubmitPipeline> submit_ = SubmitPipeline::New();
  std::mutex terminalMenuInputMu_;

  // ===== agent turn completion =====
  AgentTurn turn_ KIVO_GUARDED_BY(mu_);

  // ===== snapshot protocol =====
  // The requests out to the renderers and the visible snapshot; every call
  // on it is made with mu_ held, and no wait for a reply is.
  SnapshotProtocol snapshot_ KIVO_GUARDED_BY(mu_){id_};

  // ===== agent start, restart and control input; workspace switching =====
  // The start-up composer seen idle, a restart under way and the output that
  // is still the old agent's, text typed on the session's behalf, and the
  // system prompt a launch left for the next request.
  AgentLaunchState launch_ KIVO_GUARDED_BY(mu_);
  // Lock-free, and under no lock: a restart raises it before it types a
  // launch line, the output reader reads it as each chunk comes off the
  // terminal (agent_launch_state.h says why).
  LaunchLineCount launchLines_;
  // The directory the agent was told to move to, shown until the screen confirms it.
  AgentDirectorySwitch agentDirectory_ KIVO_GUARDED_BY(mu_);

  // ===== workspace trust probe =====
  WorkspaceTrustProbe trustProbe_ KIVO_GUARDED_BY(mu_);

  // ===== cards =====
  // The session's card state, under mu_ like the rest: the round's current
  // card, the frozen cards, the card settings and the other parts that
  // cards/session_cards.h lists. No session method writes the current card
  // but through its transitions. Last: its auto-refresh loop is joined first.
  cards::SessionCards cards_ KIVO_GUARDED_BY(mu_);
};

}  // namespace kivo::session
