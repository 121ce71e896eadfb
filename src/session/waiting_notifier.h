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
// new card; an empty ChatID sends it to the notifier's own receiver. A record
// of an existing card carries the card's origin (InputMessageID, TopicRootID,
// BotInput, MentionOpenID, Completed, CompletionTipSent) as the session keeps
// it. The field order is also the key order of the record's JSON form (the
// card-state file); OriginForgotten, last, stays out of it.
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
  // The card is its round's running placeholder and nothing of the round has
  // been written to it yet: its text stands for an answer still to come,
  // whatever the text reads (an answer may say the very same words). Set on
  // the running card a round starts with, kept by writes that keep the card's
  // text, cleared by every write that carries content of the round's own.
  bool Placeholder = false;
  // The session holds no origin of MessageID's card: the card was created
  // before the session last started. The notifier fills the origin in from
  // what it kept of the card, where it kept it.
  bool OriginForgotten = false;
};

class LarkCardNotifier;

struct WaitingNotificationResult {
  std::string MessageID;
  std::string RootID;
  std::string ParentID;
  bool Updated = false;  // an existing card was patched
  // The card's completion tip has gone out, with this record or an earlier
  // one: only the notifier learns it, and the card's later records say it.
  bool CompletionTipSent = false;
};

// The card platform as the session reaches it: every card a session sends
// goes through these operations. A notifier that cannot do one keeps its
// default; the plainest receiver only creates cards.
class WaitingNotifier {
 public:
  virtual ~WaitingNotifier() = default;
  virtual bool Available() const = 0;
  // Creates the card of a record without a MessageID, patches the card of one
  // with it; a Disabled record retires the card (no controls left). The
  // notifier replies its completion tip under a completed card itself.
  virtual Result<WaitingNotificationResult> NotifyWaiting(const WaitingNotification& n) = 0;
  // Whether UpdateWaitingRunning reaches the card. Where it does not, the
  // session leaves the card's look as its last write left it.
  virtual bool MarksRunning() const { return false; }
  // Switches the running marker of the card n names, its text kept.
  virtual Error UpdateWaitingRunning(const WaitingNotification& n, bool running);
  // The Feishu/Lark card side that the Manager sets up (its app, registry
  // and card-state file): not card traffic. Null for any other notifier.
  virtual LarkCardNotifier* LarkCards() { return nullptr; }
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
  // and versions) and with its resend of what is still pending; called under
  // the Manager's lock, so it waits for nothing.
  virtual void TakeOverCardState(LarkCardNotifier& previous) = 0;
  // The session was deleted: whatever is kept of its cards goes.
  virtual void ForgetSession(const std::string& /*session_id*/) {}
  // Sends again what the card-state file holds as still being sent when the
  // previous process ended, and again after each resend delay while some of
  // it stays pending; once the Manager has set the file's path.
  virtual void StartPendingResend() {}
  // Returns once the card-state file holds every change made so far.
  virtual void FlushCardState() {}
};

inline Error WaitingNotifier::UpdateWaitingRunning(const WaitingNotification& /*n*/, bool /*running*/) {
  return Error::New("the notifier does not switch running markers");
}

}  // namespace kivo::session
