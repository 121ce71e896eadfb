#pragma once
// The per-bot registry of live sessions and holder of the session settings.
// The methods of each concern live in their own file:
//   manager.cpp           construction, options and settings
//   manager_dashboard.cpp the console address for card links
//   manager_hooks.cpp     the hooks into the application shell
//   manager_dirs.cpp      working, workspace and recovery directories
//   manager_create.cpp    creation and revival of sessions
//   manager_registry.cpp  lists, lookups, deletion, chat bindings, retirement
//   manager_modes.cpp     the per-session mode switches
//   manager_workspace.cpp moving an idle agent to another workspace directory
//
// Locks, in the order they are taken: lifecycle_ (held for reading by a
// creation or revival, for writing by Retire), mu_ (the Manager lock), a
// session's own lock, the message registry's lock. Code that holds a session's lock never takes mu_ or lifecycle_: what it
// needs of the settings is read before. Both read-write locks let a waiting
// writer in before new readers, so Retire and SetNotifier never starve. A
// RuntimeSession reaches the Manager only through SessionHost, whose header
// says which of its calls take mu_.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cards/card_engine.h"
#include "common/context.h"
#include "common/error.h"
#include "session/agent_config.h"
#include "session/agent_integration.h"
#include "session/agent_start_timing.h"
#include "session/lark_conversation.h"
#include "session/lark_agent_context.h"
#include "session/launcher.h"
#include "session/manager_options.h"
#include "session/message_registry.h"
#include "session/runtime_session.h"
#include "session/session.h"
#include "session/session_host.h"
#include "session/store.h"
#include "session/store_writer.h"
#include "session/waiting_notifier.h"
#include "session/writer_preferring_mutex.h"

namespace kivo::session {

using DashboardDetector = std::function<std::string()>;

class Manager;

// Store and launcher may be absent; without a launcher an empty ShellLauncher is used.
std::shared_ptr<Manager> NewManager(std::shared_ptr<Store> store, std::shared_ptr<Launcher> launcher,
                                    ManagerOptions options = {});

// A record together with an error, for the operations whose record stands
// even when they fail: a creation whose shell could not start gives the
// "failed" record, and a change that the store refused is still held by the
// live session. found: the session exists (was found, changed or created).
struct SessionOutcome {
  Session session;
  bool found = false;
  Error err;
};

// A revival: the runtime (present only on success), the record it worked on
// and, on failure, the error with that record.
struct RecoverReply {
  std::shared_ptr<RuntimeSession> runtime;
  Session session;
  bool found = false;
  Error err;
  bool ok() const { return !err && found && runtime; }
};

class Manager final : public SessionHost, public std::enable_shared_from_this<Manager> {
 public:
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ===== settings (manager.cpp) =====
  void SetAgentConfig(const AgentConfig& agent, const std::vector<WorkspaceOption>& workspaces);
  // The default agent (an empty Command: none) and the workspace options.
  std::pair<AgentConfig, std::vector<WorkspaceOption>> GetAgentConfig() const;
  void SetDefaultWorkspaceDir(const std::string& dir);
  void SetAvailableAgentOptions(const std::vector<AgentOption>& options);
  std::vector<AgentOption> AvailableAgentOptions() const override;
  void SetNotifier(std::shared_ptr<WaitingNotifier> notifier);
  std::shared_ptr<WaitingNotifier> Notifier() const override;
  std::string AgentTurnHookURL() const override;
  // Empty clears it; without a detector the earlier one stays.
  Error SetDashboardURL(const std::string& address, DashboardDetector detector = nullptr);
  std::string DashboardURL() const override;
  void SetWaitingTransitionDelays(Duration fast, Duration conservative);
  void SetAutoRefreshInterval(Duration d);
  void SetHeadlessSnapshotTimeout(Duration d);
  void SetPreStartCommand(const std::string& command);
  void SetNotificationSentHook(SessionHook hook);
  // Runs on the deleting thread once a deletion succeeded, after the
  // session's message ids left the registry.
  void SetSessionDeletedHook(SessionHook hook);
  void SetSystemPrompt(const std::string& prompt);
  void SetLarkConversationProvider(std::shared_ptr<LarkConversationProvider> provider);
  void SetLarkAgentIdentity(const std::string& botID, const std::string& botName,
                            const std::string& appID, const std::string& appName);

  // Read by the round logic, the card engine and the snapshot protocol.
  std::pair<Duration, Duration> WaitingTransitionDelays() const override;
  Duration AutoRefreshInterval() const override;
  Duration HeadlessSnapshotTimeout() const override;
  Duration UpdateCoalesce() const;
  AgentConfig DefaultAgent() const override;
  // The first option whose id is the given one, trimmed and lower-cased.
  std::optional<AgentOption> FindAgentOption(const std::string& id) const override;
  std::string SystemPrompt() const override;
  std::string PreStartCommand() const override;
  bool NotificationsAvailable() const override;

  // ===== hooks (manager_hooks.cpp); each on a thread of its own =====
  void EnsureBrowser(const std::string& sessionID) const;
  void BrowserActive(const std::string& sessionID) const override;
  void StopBrowser(const std::string& sessionID) const;
  void RestartBrowser(const std::string& sessionID) const override;
  // The renderer the session's screen requests wait for will not come (no
  // browser, or its start failed or was held back): they stop waiting for it.
  void BrowserStartFailed(const std::string& sessionID) const;
  void NotificationSent(const std::string& sessionID) const override;
  // Synchronously, on the caller's thread.
  void SessionEnded(const std::string& sessionID) const override;

  // ===== directories (manager_dirs.cpp) =====
  std::vector<WorkspaceOption> WorkspaceOptionsForSession(const Session& s) const override;
  std::shared_ptr<MessageRegistry> CardMessageRegistry() const override { return messageRegistry(); }
  std::string DefaultSessionWorkspaceDir() const;
  // The same directory as one shell word; the built-in one, without
  // KIVO_WORKSPACE_DIR, is written under ${HOME}, the shell's own home.
  std::string DefaultSessionWorkspaceShellPath() const;
  std::string DefaultWorkingDir() const;
  std::string SessionRecoveryDir(const Session& s) const override;
  std::string SessionAgentHome(const std::string& kind, const Session& s) const;
  std::string SessionClaudeHome(const Session& s) const override;
  std::string RecoveryBaseDir() const override { return recoveryBaseDir_; }
  RecoveryContext RecoveryContextFor(const Session& s) const override;

  // ===== creation and revival (manager_create.cpp) =====
  // On a failed launch the record comes back "failed" with the launch error.
  SessionOutcome CreateSession(const Context& ctx, const std::string& name);
  // A session for the chat side with the given agent. Of the template only
  // LastCWD, the chat, topic and thread ids and the mention and developer
  // modes are used.
  SessionOutcome CreateSessionFromTemplate(const Context& ctx, const std::string& name, const Session& tmpl,
                                           const AgentConfig& agent);
  // A live runtime, or a stored live session given a new shell.
  RecoverReply RecoverRuntime(const Context& ctx, const std::string& sessionID);

  // ===== registry (manager_registry.cpp) =====
  // The active sessions, newest creation first: a live session's record as
  // its runtime holds it now (with the changes the store writer has not
  // committed yet), the stored record for the rest.
  Result<std::vector<Session>> ListSessions(const Context& ctx) const;
  // A live session, else a stored active one.
  Result<Found<Session>> GetSession(const Context& ctx, const std::string& sessionID) const;
  std::shared_ptr<RuntimeSession> GetRuntime(const std::string& sessionID) const;
  Error DeleteSession(const Context& ctx, const std::string& sessionID);
  Result<Found<std::string>> Output(const Context& ctx, const std::string& sessionID) const;
  Result<std::vector<QuickCommand>> ListQuickCommands(const Context& ctx) const;
  Result<QuickCommand> CreateQuickCommand(const Context& ctx, const std::string& name, const std::string& text);
  Error DeleteQuickCommand(const Context& ctx, const std::string& id);
  Result<Found<LarkContactBinding>> GetLarkContactBinding(const Context& ctx,
                                                          const std::string& senderOpenID) const;
  Error UpsertLarkContactBinding(const Context& ctx, const LarkContactBinding& b);
  Error DeactivateLarkContactBinding(const Context& ctx, const std::string& senderOpenID);
  SessionOutcome BindLarkChat(const Context& ctx, const std::string& sessionID, const std::string& chatID);
  // The active whole-chat session bound to the chat: a live one (newest
  // creation first, judged by its runtime's record), else a stored one.
  Result<Found<Session>> FindSessionByLarkChatID(const Context& ctx, const std::string& chatID) const;
  // The chat of the newest live session bound to one.
  std::string LatestLarkChatID() const;
  // The registry of chat message ids this Manager's sessions use: its own or
  // the process-wide one (none before the application installs it).
  std::shared_ptr<MessageRegistry> ChatMessageRegistry() const { return messageRegistry(); }
  // The bot's handled chat messages; none when the Manager was built without.
  std::shared_ptr<ChatMessageJournal> ChatJournal() const { return chatJournal_; }
  // ===== agent chat context (manager_agent_context.cpp) =====
  // Authorised by the session token; found false for an unknown session
  // (also when its lookup failed: that error is not the agent's).
  Result<Found<LarkAgentContext>> AgentLarkContext(const Context& ctx, const std::string& sessionID,
                                                   const std::string& token) const;
  // scope "group" reads the whole chat, anything else the session's thread.
  Result<Found<LarkChatMessagePage>> AgentLarkMessages(const Context& ctx, const std::string& sessionID,
                                                       const std::string& token, int limit,
                                                       const std::string& scope) const;
  // A message routed to the session (or its creation in a chat): merged into
  // the session's record, empty fields keeping the earlier values.
  void RecordLarkAgentContext(const std::string& sessionID, const LarkAgentContext& record);
  // ===== agent turn completion (runtime_session_turn.cpp) =====
  // An agent's completion hook reported the end of a turn. backgroundTasksPending
  // is present only when the report said whether background tasks still run.
  AgentTurnReply CompleteAgentTurnForTurn(const Context& ctx, const std::string& sessionID,
                                          const std::string& token, const std::string& threadID,
                                          const std::string& turnID, const std::string& lastAssistantMessage,
                                          std::optional<bool> backgroundTasksPending);

  // ===== mode switches (manager_modes.cpp) =====
  // A live session changes in memory and in the store; the first three also
  // change a stored session that is still active. found: the session was
  // found (the assistant and developer modes: changed and stored).
  SessionOutcome UpdateNotifyOnWaiting(const Context& ctx, const std::string& sessionID, bool on);
  SessionOutcome ToggleLarkMentionMode(const Context& ctx, const std::string& sessionID);
  SessionOutcome UpdateLarkMentionMode(const Context& ctx, const std::string& sessionID, bool on);
  SessionOutcome UpdateAssistantMode(const Context& ctx, const std::string& sessionID, bool on);
  SessionOutcome UpdateDeveloperMode(const Context& ctx, const std::string& sessionID, bool on);

  // ===== workspace switching (manager_workspace.cpp) =====
  // Moves an idle agent to one of the session's workspace directories by
  // typing the agent's own command; found false without a live session.
  SessionOutcome SwitchWorkspace(const Context& ctx, const std::string& sessionID, const std::string& dir);

  // ===== fixed at construction =====
  const AgentStartTiming& StartTiming() const override { return agentStartTiming_; }
  std::shared_ptr<AgentIntegration> Agents() const override { return agents_; }
  std::shared_ptr<cards::CardEngine> Cards() const override { return cards_; }
  std::shared_ptr<CardRuns> Runs() const override { return runs_; }
  Duration SubmitEnterDelay() const override { return submitEnterDelay_; }
  bool CanStartBrowser() const override {
    return onBrowserNeeded_ && (!browserStartable_ || browserStartable_());
  }
  void Unregister(const std::string& id, const RuntimeSession* runtime) override;

  // Closes every live session and refuses new ones from then on. A failing
  // check changes nothing. removeStored also deletes every stored session.
  Error Retire(const Context& ctx, const std::function<Error()>& check, bool removeStored);
  bool Retired();

  // The end of the service: closes the live sessions without ending them (the
  // store keeps them live for a revival after the restart, and the
  // session-ended hook does not run) and waits until their shells are reaped;
  // a shell still there after the hang-up wait is killed with its group.
  void Shutdown();

 private:
  friend struct ManagerTestPeer;  // tests look at the lifecycle lock
  friend std::shared_ptr<Manager> NewManager(std::shared_ptr<Store>, std::shared_ptr<Launcher>, ManagerOptions);

  Manager(std::shared_ptr<Store> store, std::shared_ptr<Launcher> launcher, ManagerOptions options);

  // Expects mu_ held for writing. Gives a Feishu/Lark card notifier the
  // registry and card-state file; takes over the current one's card state.
  // Returns the notifier it replaced, for the caller to let go of once mu_
  // is released.
  [[nodiscard]] std::shared_ptr<WaitingNotifier> adoptNotifierLocked(const std::shared_ptr<WaitingNotifier>& next);
  std::string cardStatePath(const std::string& appID) const;

  // The launch environment of a session shell: its KIVO_ variables set, the
  // service's Feishu/Lark overrides dropped.
  LaunchEnvironment launchEnvironment(const Session& s) const;
  // The registry of chat message ids: the Manager's own or the process-wide one.
  std::shared_ptr<MessageRegistry> messageRegistry() const;
  Result<std::string> nextSessionID(const Context& ctx);
  // Removes a deleted session's recovery folder, named by its token.
  void removeRecoveryDir(const std::string& sessionID, const std::string& token) const;
  // The registered runtimes, copied under mu_ so that each record is read
  // afterwards under its own session lock alone. Takes mu_.
  std::vector<std::shared_ptr<RuntimeSession>> liveRuntimes() const;
  // Removes the runtime (when still registered) and closes it.
  void dropRuntime(const std::shared_ptr<RuntimeSession>& rt);
  // Expects mu_ held (either side).
  bool notificationsAvailableLocked() const;
  // Takes mu_: never call it with mu_ held.
  Session withNotifications(Session s) const;
  // The mention mode of a live or a stored active session; the assistant and
  // developer modes of a live one (manager_modes.cpp).
  SessionOutcome updateMentionMode(const Context& ctx, const std::string& sessionID,
                                   const std::function<void(Session&)>& change);
  // A change of a session without a runtime, made in the store alone and
  // filled into reply; the registered runtime instead, untouched, when there
  // is one (manager_modes.cpp). Takes mu_.
  std::shared_ptr<RuntimeSession> changeStoredSession(const Context& ctx, const std::string& sessionID,
                                                      const std::function<void(Session&)>& change,
                                                      SessionOutcome& reply);
  SessionOutcome updateLiveMode(const std::string& sessionID, const std::function<void(Session&)>& change);

  // ===== lifecycle =====
  WriterPreferringMutex lifecycle_;
  bool retired_ = false;  // under lifecycle_

  // ===== fixed at construction =====
  std::shared_ptr<MessageRegistry> registry_;
  std::shared_ptr<ChatMessageJournal> chatJournal_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<StoreWriter> storeWriter_;  // the runtimes' chunk and record writes; absent without a store
  std::shared_ptr<Launcher> launcher_;
  std::shared_ptr<AgentIntegration> agents_;
  std::shared_ptr<cards::CardEngine> cards_;
  std::shared_ptr<CardRuns> runs_;  // null exactly when cards_ is
  Duration submitEnterDelay_;
  std::string recoveryBaseDir_;
  SessionHook onBrowserNeeded_;
  SessionHook onBrowserActive_;
  SessionHook onBrowserStopped_;
  std::function<bool()> browserStartable_;
  SessionHook onSessionEnded_;
  Duration exitOutputDrain_;
  Duration shutdownHangupWait_;
  AgentStartTiming agentStartTiming_;
  std::atomic<int64_t> idCounter_{0};

  // ===== guarded by mu_ =====
  mutable WriterPreferringMutex mu_;
  std::shared_ptr<WaitingNotifier> notifier_;
  Duration fastWaiting_;
  Duration conservativeWaiting_;
  Duration autoRefreshInterval_;
  Duration headlessSnapshotWait_;
  Duration updateCoalesce_{0};
  std::string preStartCommand_;
  std::string agentTurnHookURL_;
  std::string dashboardURL_;
  DashboardDetector detectDashboardURL_;
  std::map<std::string, std::shared_ptr<RuntimeSession>> sessions_;
  SessionHook onNotificationSent_;
  SessionHook onSessionDeleted_;
  AgentConfig defaultAgent_;
  std::string defaultWorkspaceDir_;
  std::string systemPrompt_;
  std::vector<AgentOption> agentOptions_;
  std::vector<WorkspaceOption> workspaceOptions_;
  std::shared_ptr<LarkConversationProvider> larkConversationProvider_;
  std::map<std::string, LarkAgentContext> larkAgentContexts_;
  LarkAgentIdentity larkIdentity_;
  // Deletions in progress and the count of deletions per id, so that a revival
  // that raced with a deletion of the same session does not bring it back.
  std::map<std::string, int> deleting_;          // id -> deletions in progress
  std::map<std::string, int64_t> deletions_;     // id -> deletions begun

};

}  // namespace kivo::session
