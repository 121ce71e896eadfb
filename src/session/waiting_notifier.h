#pragma once
// The bot's card notifier as the runtime and the card engine reach it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "screen/terminal_interaction.h"
#include "session/agent_config.h"

namespace kivo::session {

class MessageRegistry;

// One card to send or update: what the card engine builds, the session's
// decoration completes and the notifier renders. An empty MessageID sends a
// new card; an empty ChatID sends it to the notifier's own receiver. The field
// order is also the key order of the record's JSON form (the card-state file).
struct WaitingNotification {
  std::string SessionID;
  std::string Name;
  std::string Content;
  std::string MessageID;
  std::string InputMessageID;
  std::string ChatID;
  std::string TopicRootID;
  bool BotInput = false;
  std::string MentionOpenID;
  int64_t UpdateNo = 0;
  bool Running = false;
  bool Completed = false;
  bool CompletionTipSent = false;
  bool Disabled = false;
  bool AutoRefreshEnabled = false;
  bool AutoSummaryEnabled = false;
  bool MentionModeEnabled = false;
  bool AssistantModeEnabled = false;
  std::string AssistantName;
  bool DeveloperModeEnabled = false;
  std::vector<WorkspaceOption> WorkspaceOptions;
  std::vector<AgentOption> AgentOptions;
  std::string AgentID;
  std::string AgentKind;
  std::string TerminalURL;
  bool SuppressUpdateTip = false;
  int64_t NotificationVersion = 0;
  std::string SnapshotSource;
  std::optional<screen::TerminalInteraction> Interaction;
  std::optional<screen::TerminalAgentContext> AgentContext;
  bool Startup = false;
  bool StartupInputEnabled = false;
  bool StartupComplete = false;
  bool StartupFailed = false;
};

class WaitingRunningNotifier;
class LarkCardNotifier;

struct WaitingNotificationResult {
  std::string MessageID;
  std::string RootID;
  std::string ParentID;
  bool Updated = false;  // an existing card was patched
};

class WaitingNotifier {
 public:
  virtual ~WaitingNotifier() = default;
  virtual bool Available() const = 0;
  virtual Result<WaitingNotificationResult> NotifyWaiting(const WaitingNotification& n) = 0;
  // What else the notifier offers, each null where it does not.
  // Running markers on the cards it sent.
  virtual WaitingRunningNotifier* RunningMarkers() { return nullptr; }
  // The Feishu/Lark card side that the Manager sets up.
  virtual LarkCardNotifier* LarkCards() { return nullptr; }
};

// Offered by notifiers that can switch a card's running marker.
class WaitingRunningNotifier {
 public:
  virtual ~WaitingRunningNotifier() = default;
  virtual Error UpdateWaitingRunning(const WaitingNotification& n, bool running) = 0;
};

// Offered by the Feishu/Lark card notifier: what a Manager sets up when it
// receives one.
class LarkCardNotifier {
 public:
  virtual ~LarkCardNotifier() = default;
  virtual std::string AppID() const = 0;
  // Same app id and same app secret (the secret compared in constant time).
  virtual bool SameApp(const LarkCardNotifier& other) const = 0;
  virtual void SetMessageRegistry(std::shared_ptr<MessageRegistry> registry) = 0;
  virtual void SetCardStatePath(const std::string& path) = 0;
  // Continues with the previous notifier's card state (cards sent, their ids
  // and versions); waits while the previous one is sending.
  virtual void TakeOverCardState(LarkCardNotifier& previous) = 0;
  // The session was deleted: whatever is kept of its cards goes.
  virtual void ForgetSession(const std::string& session_id) { (void)session_id; }
};

}  // namespace kivo::session
