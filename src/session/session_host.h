#pragma once
// What a live session needs of the registry that owns it (the Manager).
//
// Lock order: the Manager's lock is taken before a session's own lock, never
// after. A RuntimeSession reaches its owner only through this interface, so
// it cannot take the Manager's lock directly; the methods in the first group
// take it themselves and must be called with none of the session's locks
// held. The second group reads what was fixed when the Manager was built and
// takes no lock, so it may be called under the session lock.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cards/card_engine.h"
#include "session/agent_config.h"
#include "session/agent_integration.h"
#include "session/agent_start_timing.h"
#include "session/card_runs.h"
#include "session/message_registry.h"
#include "session/session.h"
#include "session/waiting_notifier.h"

namespace kivo::session {

class RuntimeSession;

class SessionHost {
 public:
  virtual ~SessionHost() = default;

  // ----- take the Manager's lock: never call with a session lock held -----
  // The fast and the conservative output-silence delays before "waiting".
  virtual std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> WaitingTransitionDelays() const = 0;
  virtual std::chrono::nanoseconds HeadlessSnapshotTimeout() const = 0;
  // How often a card with auto refresh on is patched (always positive).
  virtual std::chrono::nanoseconds AutoRefreshInterval() const = 0;
  // The default agent (an empty Command: none).
  virtual AgentConfig DefaultAgent() const = 0;
  // The agent option whose id is the given one, trimmed and lower-cased.
  virtual std::optional<AgentOption> FindAgentOption(const std::string& id) const = 0;
  virtual std::string SystemPrompt() const = 0;
  virtual std::string PreStartCommand() const = 0;
  virtual std::string AgentTurnHookURL() const = 0;
  virtual bool NotificationsAvailable() const = 0;
  // What a card is decorated with: the notifier, the console address, the
  // workspaces and agents a card offers, and the chat-message registry.
  virtual std::shared_ptr<WaitingNotifier> Notifier() const = 0;
  virtual std::string DashboardURL() const = 0;
  virtual std::vector<WorkspaceOption> WorkspaceOptionsForSession(const Session& s) const = 0;
  virtual std::vector<AgentOption> AvailableAgentOptions() const = 0;
  virtual std::shared_ptr<MessageRegistry> CardMessageRegistry() const = 0;
  virtual RecoveryContext RecoveryContextFor(const Session& s) const = 0;
  // Hooks into the application shell; each on a thread of its own except
  // SessionEnded, which runs on the caller's.
  virtual void BrowserActive(const std::string& sessionID) const = 0;
  virtual void RestartBrowser(const std::string& sessionID) const = 0;
  virtual void NotificationSent(const std::string& sessionID) const = 0;
  virtual void SessionEnded(const std::string& sessionID) const = 0;
  // Removes the runtime from the registry when it is still the registered one.
  virtual void Unregister(const std::string& sessionID, const RuntimeSession* runtime) = 0;

  // ----- fixed at construction: no lock taken -----
  virtual std::shared_ptr<AgentIntegration> Agents() const = 0;
  virtual std::shared_ptr<cards::CardEngine> Cards() const = 0;
  // Who starts the card runs; null exactly when there is no card engine.
  virtual std::shared_ptr<CardRuns> Runs() const = 0;
  virtual std::chrono::nanoseconds SubmitEnterDelay() const = 0;
  virtual const AgentStartTiming& StartTiming() const = 0;
  virtual std::string RecoveryBaseDir() const = 0;
  // The session's recovery directory and the Claude home in it; empty
  // without a recovery base directory or a recovery key.
  virtual std::string SessionRecoveryDir(const Session& s) const = 0;
  virtual std::string SessionClaudeHome(const Session& s) const = 0;
  // Whether a headless renderer can be started on demand (RestartBrowser acts).
  virtual bool CanStartBrowser() const = 0;
};

}  // namespace kivo::session
