/*
 * Builds the session Manager and keeps its notifier, agent choices, hooks and timing settings,
 * which one thread may read while another changes them. Setters store under the exclusive lock,
 * and getters return copies taken under the shared one, so a caller holds no reference into
 * guarded fields. A new notifier goes through one routine, at construction and later, which
 * prepares its card sender and can hand it the state of the sender it replaces.
 */
#include "session/manager.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/crypto.h"
#include "common/strings.h"
#include "session/file_paths.h"
#include "session/shell_launcher.h"

namespace kivo::session {

using ReadLock = std::shared_lock<WriterPreferringMutex>;
using WriteLock = std::unique_lock<WriterPreferringMutex>;

namespace {

// A delay that is not above zero keeps its default.
Duration PositiveOr(Duration d, Duration fallback) { return d > Duration::zero() ? d : fallback; }

// Trims dir and makes it absolute. When AbsPath gives an empty text the trimmed form stays, and a
// blank dir stays empty, which cardStatePath answers with no path.
std::string AbsoluteOrTrimmed(const std::string& dir) {
  std::string d = TrimUnicodeSpace(dir);
  if (!d.empty()) {
    std::string abs = AbsPath(d);
    if (!abs.empty()) d = abs;
  }
  return d;
}

}  // namespace

// ===== construction =====

Manager::Manager(std::shared_ptr<Store> store, std::shared_ptr<Launcher> launcher, ManagerOptions o)
    : registry_(std::move(o.IsolatedMessageRegistry)),
      chatJournal_(std::move(o.ChatJournal)),
      store_(std::move(store)),
      storeWriter_(store_ ? StoreWriter::Start(store_, StoreWriter::kDefaultBacklogBytes,
                                                o.StoreGatherDelay > std::chrono::milliseconds::zero()
                                                    ? o.StoreGatherDelay
                                                    : ManagerOptions{}.StoreGatherDelay)
                         : nullptr),
      launcher_(launcher ? std::move(launcher) : std::make_shared<ShellLauncher>()),
      agents_(std::move(o.Agents)),
      cards_(std::move(o.Cards)),
      runs_(!cards_ ? nullptr : o.Runs ? std::move(o.Runs) : std::make_shared<SessionCardRuns>()),
      submitEnterDelay_(o.SubmitEnterDelay >= Duration::zero() ? o.SubmitEnterDelay
                                                               : ManagerOptions{}.SubmitEnterDelay),
      recoveryBaseDir_(AbsoluteOrTrimmed(o.RecoveryBaseDir)),
      onBrowserNeeded_(std::move(o.OnBrowserNeeded)),
      onBrowserActive_(std::move(o.OnBrowserActive)),
      onBrowserStopped_(std::move(o.OnBrowserStopped)),
      browserStartable_(std::move(o.BrowserStartable)),
      onSessionEnded_(std::move(o.OnSessionEnded)),
      exitOutputDrain_(o.ExitOutputDrain >= Duration::zero() ? o.ExitOutputDrain : ManagerOptions{}.ExitOutputDrain),
      shutdownHangupWait_(PositiveOr(o.ShutdownHangupWait, ManagerOptions{}.ShutdownHangupWait)),
      agentStartTiming_(o.StartTiming),
      fastWaiting_(PositiveOr(o.FastWaiting, ManagerOptions{}.FastWaiting)),
      conservativeWaiting_(PositiveOr(o.ConservativeWaiting, ManagerOptions{}.ConservativeWaiting)),
      autoRefreshInterval_(PositiveOr(o.AutoRefreshInterval, ManagerOptions{}.AutoRefreshInterval)),
      headlessSnapshotWait_(PositiveOr(o.HeadlessSnapshotTimeout, ManagerOptions{}.HeadlessSnapshotTimeout)),
      preStartCommand_(TrimUnicodeSpace(o.PreStartCommand)),
      agentTurnHookURL_(TrimTrailingSlashes(TrimUnicodeSpace(o.AgentTurnHookURL))) {
  // No other thread knows the Manager yet; the lock only keeps the
  // "...Locked" contract of the notifier set-up.
  WriteLock lk(mu_);
  // adoptNotifierLocked reads registry_ and recoveryBaseDir_, both already set by the initialiser
  // list at this point.
  if (o.Notifier) (void)adoptNotifierLocked(o.Notifier);  // a new Manager had no notifier to hand back
}

// Members are destroyed only after this body, so Shutdown can still use them all.
Manager::~Manager() { Shutdown(); }

std::shared_ptr<Manager> NewManager(std::shared_ptr<Store> store, std::shared_ptr<Launcher> launcher,
                                    ManagerOptions options) {
  return std::shared_ptr<Manager>(new Manager(std::move(store), std::move(launcher), std::move(options)));
}

// ===== notifier =====

std::string Manager::cardStatePath(const std::string& appID) const {
  // Without a base directory there is no state file: adoptNotifierLocked then leaves the card
  // sender's path unset.
  if (recoveryBaseDir_.empty()) return "";
  // The app id goes in as hex, so a slash in it cannot lead to another directory.
  return JoinPath(recoveryBaseDir_, "cards-" + crypto::Hex(appID) + ".json");
}

// Needs mu_ held exclusively. Prepares next, puts it in place and returns the one it replaced, so
// that the caller chooses where that one is destroyed. A null next leaves the Manager without a
// notifier.
std::shared_ptr<WaitingNotifier> Manager::adoptNotifierLocked(const std::shared_ptr<WaitingNotifier>& next) {
  if (auto* card = next ? next->LarkCards() : nullptr) {
    card->SetMessageRegistry(messageRegistry());
    if (std::string path = cardStatePath(card->AppID()); !path.empty()) card->SetCardStatePath(path);
    auto* current = notifier_ ? notifier_->LarkCards() : nullptr;
    // Card state moves only between two different senders of the same app. Setting the current
    // notifier again must not make its sender take over from itself, and another app's cards are
    // not carried across.
    if (current != nullptr && current != card && card->SameApp(*current)) {
      card->TakeOverCardState(*current);
    }
  }
  return std::exchange(notifier_, next);
}

void Manager::SetNotifier(std::shared_ptr<WaitingNotifier> notifier) {
  std::shared_ptr<WaitingNotifier> replaced;
  {
    WriteLock lk(mu_);
    replaced = adoptNotifierLocked(notifier);
  }
  // The replaced notifier ends here unless a send still holds it. Its end
  // stops its threads and waits for them, a request in flight included, so
  // it comes after the lock every session reads the notifier under.
  replaced.reset();
}

// The returned pointer keeps the notifier alive for the caller, even when SetNotifier replaces it
// meanwhile.
std::shared_ptr<WaitingNotifier> Manager::Notifier() const {
  ReadLock lk(mu_);
  return notifier_;
}

bool Manager::NotificationsAvailable() const {
  // Notifier() has released mu_ by the time Available runs, so a slow answer does not hold up
  // threads that want the lock. No notifier counts as not available.
  auto n = Notifier();
  return n && n->Available();
}

// Takes no lock, so adoptNotifierLocked can call it while mu_ is held.
std::shared_ptr<MessageRegistry> Manager::messageRegistry() const {
  return registry_ ? registry_ : DefaultMessageRegistry();
}

// ===== agents and workspaces =====

void Manager::SetAgentConfig(const AgentConfig& agent, const std::vector<WorkspaceOption>& workspaces) {
  // Normalising comes before the lock to keep the locked part short. Both values are then stored
  // under one lock, so GetAgentConfig cannot pair a new agent with old workspaces.
  AgentConfig a = NormalizeAgentConfig(agent);
  auto w = NormalizeWorkspaceOptions(workspaces);
  WriteLock lk(mu_);
  defaultAgent_ = std::move(a);
  workspaceOptions_ = std::move(w);
}

std::pair<AgentConfig, std::vector<WorkspaceOption>> Manager::GetAgentConfig() const {
  ReadLock lk(mu_);
  return {defaultAgent_, workspaceOptions_};
}

AgentConfig Manager::DefaultAgent() const {
  ReadLock lk(mu_);
  return defaultAgent_;
}

void Manager::SetDefaultWorkspaceDir(const std::string& dir) {
  WriteLock lk(mu_);
  defaultWorkspaceDir_ = TrimUnicodeSpace(dir);
}

void Manager::SetAvailableAgentOptions(const std::vector<AgentOption>& options) {
  auto normalized = NormalizeAgentOptions(options);
  WriteLock lk(mu_);
  agentOptions_ = std::move(normalized);
}

std::vector<AgentOption> Manager::AvailableAgentOptions() const {
  ReadLock lk(mu_);
  return agentOptions_;
}

// Only the wanted id is trimmed and lowercased: " ABC " looks for "abc" and matches an option
// whose stored ID is exactly that. The result is a copy, so it stays valid when the options are
// replaced.
std::optional<AgentOption> Manager::FindAgentOption(const std::string& id) const {
  std::string want = ToLowerASCII(TrimUnicodeSpace(id));
  ReadLock lk(mu_);
  for (const auto& o : agentOptions_) {
    if (o.ID == want) return o;
  }
  return std::nullopt;
}

void Manager::SetSystemPrompt(const std::string& prompt) {
  WriteLock lk(mu_);
  systemPrompt_ = TrimUnicodeSpace(prompt);
}

std::string Manager::SystemPrompt() const {
  ReadLock lk(mu_);
  return systemPrompt_;
}

// ===== addresses and delays =====

std::string Manager::AgentTurnHookURL() const {
  ReadLock lk(mu_);
  return agentTurnHookURL_;
}

// A value that is not above zero leaves the delay in use, not the default as in the constructor.
// With fast = 5 s and conservative = 0, only fast changes.
void Manager::SetWaitingTransitionDelays(Duration fast, Duration conservative) {
  WriteLock lk(mu_);
  if (fast > Duration::zero()) fastWaiting_ = fast;
  if (conservative > Duration::zero()) conservativeWaiting_ = conservative;
}

std::pair<Duration, Duration> Manager::WaitingTransitionDelays() const {
  ReadLock lk(mu_);
  return {fastWaiting_, conservativeWaiting_};
}

// Zero or a negative value is ignored, so the interval cannot be cleared through this call.
void Manager::SetAutoRefreshInterval(Duration d) {
  WriteLock lk(mu_);
  if (d > Duration::zero()) autoRefreshInterval_ = d;
}

Duration Manager::AutoRefreshInterval() const {
  ReadLock lk(mu_);
  return autoRefreshInterval_;
}

void Manager::SetHeadlessSnapshotTimeout(Duration d) {
  WriteLock lk(mu_);
  if (d > Duration::zero()) headlessSnapshotWait_ = d;
}

Duration Manager::HeadlessSnapshotTimeout() const {
  ReadLock lk(mu_);
  return headlessSnapshotWait_;
}

Duration Manager::UpdateCoalesce() const {
  ReadLock lk(mu_);
  return updateCoalesce_;
}

// A blank command is stored as an empty text and so clears an earlier one.
void Manager::SetPreStartCommand(const std::string& command) {
  WriteLock lk(mu_);
  preStartCommand_ = TrimUnicodeSpace(command);
}

std::string Manager::PreStartCommand() const {
  ReadLock lk(mu_);
  return preStartCommand_;
}

void Manager::SetNotificationSentHook(SessionHook hook) {
  WriteLock lk(mu_);
  onNotificationSent_ = std::move(hook);
}

void Manager::SetSessionDeletedHook(SessionHook hook) {
  WriteLock lk(mu_);
  onSessionDeleted_ = std::move(hook);
}

// ===== Feishu/Lark agent context =====

void Manager::SetLarkConversationProvider(std::shared_ptr<LarkConversationProvider> provider) {
  WriteLock lk(mu_);
  larkConversationProvider_ = std::move(provider);
}

void Manager::SetLarkAgentIdentity(const std::string& botID, const std::string& botName,
                                   const std::string& appID, const std::string& appName) {
  WriteLock lk(mu_);
  // The four values are replaced together, so a reader holding mu_ sees no mix of two bots. Empty
  // arguments overwrite too.
  larkIdentity_ = LarkAgentIdentity{botID, botName, appID, appName};
}

}  // namespace kivo::session
