#pragma once
// How a Manager is built. Every default is written here and nowhere else; a
// delay that is not above zero (for the drain and the Enter pause: below
// zero) keeps its default. Every field has an initializer, so a caller names
// only the fields it sets.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cards/card_engine.h"
#include "session/agent_integration.h"
#include "session/agent_start_timing.h"
#include "session/card_runs.h"
#include "session/chat_message_journal.h"
#include "session/message_registry.h"
#include "session/store_writer.h"
#include "session/waiting_notifier.h"

namespace kivo::session {

using SessionHook = std::function<void(const std::string& sessionID)>;

struct ManagerOptions {
  std::shared_ptr<WaitingNotifier> Notifier{};
  // The Manager's own registry, so that one bot's message ids never reach
  // another bot's sessions. The registry is the Feishu/Lark side's, so the
  // caller makes the new, empty one; without it the process-wide one is used.
  std::shared_ptr<MessageRegistry> IsolatedMessageRegistry{};
  // The bot's handled chat messages, kept in its store; without it the chat
  // side remembers them in memory only.
  std::shared_ptr<ChatMessageJournal> ChatJournal{};
  // Output silence before "waiting": the usual delay and the one for screens
  // that still change after a pause.
  std::chrono::nanoseconds FastWaiting = std::chrono::seconds(5);
  std::chrono::nanoseconds ConservativeWaiting = std::chrono::seconds(5);
  std::chrono::nanoseconds AutoRefreshInterval = std::chrono::seconds(5);
  std::chrono::nanoseconds HeadlessSnapshotTimeout = std::chrono::seconds(10);
  // The application shell's hooks: start, report and stop a headless renderer.
  SessionHook OnBrowserNeeded{};
  SessionHook OnBrowserActive{};
  SessionHook OnBrowserStopped{};
  // Whether OnBrowserNeeded can bring a renderer now (a browser that cannot
  // start holds starts back for a while); null: whenever the hook is set.
  std::function<bool()> BrowserStartable{};
  std::string PreStartCommand{};  // trimmed
  std::string RecoveryBaseDir{};  // trimmed and, when not empty, made absolute
  std::string AgentTurnHookURL{}; // trimmed, trailing "/" removed
  SessionHook OnSessionEnded{};
  // The agent integration (launch lines, recovery tracking, workspace trust).
  std::shared_ptr<AgentIntegration> Agents{};
  // How long an ended shell's last output may take to be read (a background
  // job can keep the terminal open).
  std::chrono::nanoseconds ExitOutputDrain = std::chrono::seconds(1);
  // How long the end of the service waits for hung-up shells to exit before
  // it kills those that ignore the hang-up.
  std::chrono::nanoseconds ShutdownHangupWait = std::chrono::seconds(3);
  // The card engine (reply selection, waiting delay choice, cards).
  std::shared_ptr<cards::CardEngine> Cards{};
  // Who starts the card runs with a card engine; null: each session runs
  // them itself (SessionCardRuns). Tests record them instead.
  std::shared_ptr<CardRuns> Runs{};
  // The pause between a submitted text and its Enter.
  std::chrono::nanoseconds SubmitEnterDelay = std::chrono::milliseconds(500);
  // How long the store writer lets a first change wait for others to share
  // its commit (tests stretch it to see what is not committed yet).
  std::chrono::milliseconds StoreGatherDelay = StoreWriter::kDefaultGatherDelay;
  // The pacing of agent starts and restarts (tests shrink it).
  AgentStartTiming StartTiming{};
};

}  // namespace kivo::session
