#include "session/manager.h"

#include <mutex>
#include <shared_mutex>

#include "common/crypto.h"
#include "common/gopath.h"
#include "session/file_paths.h"
#include "session/shell_launcher.h"

namespace kivo::session {

using ReadLock = std::shared_lock<WriterPreferringMutex>;
using WriteLock = std::unique_lock<WriterPreferringMutex>;

namespace {

constexpr Duration kDefaultAutoRefresh = std::chrono::seconds(5);
constexpr Duration kDefaultHeadlessSnapshotWait = std::chrono::seconds(10);

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// ===== construction =====

ManagerOption WithNotifier(std::shared_ptr<WaitingNotifier> notifier) {
  return [notifier = std::move(notifier)](Manager& m) { m.notifier_ = notifier; };
}

ManagerOption WithIsolatedMessageRegistry(std::shared_ptr<MessageRegistry> fresh) {
  return [fresh = std::move(fresh)](Manager& m) { m.registry_ = fresh; };
}

ManagerOption WithWaitingTransitionDelays(Duration fast, Duration conservative) {
  return [=](Manager& m) {
    if (fast > Duration::zero()) m.fastWaiting_ = fast;
    if (conservative > Duration::zero()) m.conservativeWaiting_ = conservative;
  };
}

ManagerOption WithAutoRefreshInterval(Duration d) {
  return [=](Manager& m) {
    if (d > Duration::zero()) m.autoRefreshInterval_ = d;
  };
}

ManagerOption WithHeadlessSnapshotTimeout(Duration d) {
  return [=](Manager& m) {
    if (d > Duration::zero()) m.headlessSnapshotWait_ = d;
  };
}

ManagerOption WithBrowserNeeded(SessionHook hook) {
  return [hook = std::move(hook)](Manager& m) { m.onBrowserNeeded_ = hook; };
}

ManagerOption WithBrowserActive(SessionHook hook) {
  return [hook = std::move(hook)](Manager& m) { m.onBrowserActive_ = hook; };
}

ManagerOption WithBrowserStopped(SessionHook hook) {
  return [hook = std::move(hook)](Manager& m) { m.onBrowserStopped_ = hook; };
}

ManagerOption WithPreStartCommand(std::string command) {
  return [command = std::move(command)](Manager& m) { m.preStartCommand_ = TrimSpace(command); };
}

ManagerOption WithRecoveryBaseDir(std::string dir) {
  return [dir = std::move(dir)](Manager& m) {
    std::string d = TrimSpace(dir);
    if (!d.empty()) {
      std::string abs = AbsPath(d);
      if (!abs.empty()) d = abs;
    }
    m.recoveryBaseDir_ = d;
  };
}

ManagerOption WithAgentTurnHookURL(std::string url) {
  return [url = std::move(url)](Manager& m) { m.agentTurnHookURL_ = TrimTrailingSlashes(TrimSpace(url)); };
}

ManagerOption WithSessionEnded(SessionHook hook) {
  return [hook = std::move(hook)](Manager& m) { m.onSessionEnded_ = hook; };
}

ManagerOption WithAgentIntegration(std::shared_ptr<AgentIntegration> agents) {
  return [agents = std::move(agents)](Manager& m) { m.agents_ = agents; };
}

ManagerOption WithCardEngine(std::shared_ptr<CardEngine> cards) {
  return [cards = std::move(cards)](Manager& m) { m.cards_ = cards; };
}

ManagerOption WithSubmitEnterDelay(Duration d) {
  return [=](Manager& m) {
    if (d >= Duration::zero()) m.submitEnterDelay_ = d;
  };
}

ManagerOption WithExitOutputDrain(Duration d) {
  return [=](Manager& m) {
    if (d >= Duration::zero()) m.exitOutputDrain_ = d;
  };
}

Manager::Manager(std::shared_ptr<Store> store, std::shared_ptr<Launcher> launcher)
    : store_(std::move(store)),
      storeWriter_(store_ ? StoreWriter::Start(store_) : nullptr),
      launcher_(std::move(launcher)) {}

Manager::~Manager() { Shutdown(); }

std::shared_ptr<Manager> NewManager(std::shared_ptr<Store> store, std::shared_ptr<Launcher> launcher,
                                    const std::vector<ManagerOption>& options) {
  std::shared_ptr<Manager> m(new Manager(std::move(store), std::move(launcher)));
  for (const auto& opt : options) {
    if (opt) opt(*m);
  }
  if (!m->launcher_) m->launcher_ = std::make_shared<ShellLauncher>();
  // No other thread knows the Manager yet; the lock only keeps the
  // "...Locked" contract of the notifier set-up.
  WriteLock lk(m->mu_);
  if (m->notifier_) {
    auto first = std::move(m->notifier_);
    m->adoptNotifierLocked(first);
  }
  return m;
}

// ===== notifier =====

std::string Manager::cardStatePath(const std::string& appID) const {
  if (recoveryBaseDir_.empty()) return "";
  return JoinPath(recoveryBaseDir_, "cards-" + crypto::Hex(appID) + ".json");
}

void Manager::adoptNotifierLocked(const std::shared_ptr<WaitingNotifier>& next) {
  if (auto* card = dynamic_cast<LarkCardNotifier*>(next.get())) {
    card->SetMessageRegistry(messageRegistry());
    if (std::string path = cardStatePath(card->AppID()); !path.empty()) card->SetCardStatePath(path);
    auto* current = dynamic_cast<LarkCardNotifier*>(notifier_.get());
    if (current != nullptr && current != card && card->SameApp(*current)) {
      card->TakeOverCardState(*current);
    }
  }
  notifier_ = next;
}

void Manager::SetNotifier(std::shared_ptr<WaitingNotifier> notifier) {
  WriteLock lk(mu_);
  adoptNotifierLocked(notifier);
}

std::shared_ptr<WaitingNotifier> Manager::Notifier() const {
  ReadLock lk(mu_);
  return notifier_;
}

bool Manager::notificationsAvailable() const {
  auto n = Notifier();
  return n && n->Available();
}

std::shared_ptr<MessageRegistry> Manager::messageRegistry() const {
  return registry_ ? registry_ : DefaultMessageRegistry();
}

// ===== agents and workspaces =====

void Manager::SetAgentConfig(const AgentConfig& agent, const std::vector<WorkspaceOption>& workspaces) {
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

AgentConfig Manager::defaultAgentSnapshot() const {
  ReadLock lk(mu_);
  return defaultAgent_;
}

void Manager::SetDefaultWorkspaceDir(const std::string& dir) {
  WriteLock lk(mu_);
  defaultWorkspaceDir_ = TrimSpace(dir);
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

std::optional<AgentOption> Manager::agentOption(const std::string& id) const {
  std::string want = ToLower(TrimSpace(id));
  ReadLock lk(mu_);
  for (const auto& o : agentOptions_) {
    if (o.ID == want) return o;
  }
  return std::nullopt;
}

void Manager::SetSystemPrompt(const std::string& prompt) {
  WriteLock lk(mu_);
  systemPrompt_ = TrimSpace(prompt);
}

std::string Manager::systemPrompt() const {
  ReadLock lk(mu_);
  return systemPrompt_;
}

// ===== addresses and delays =====

std::string Manager::AgentTurnHookURL() const {
  ReadLock lk(mu_);
  return agentTurnHookURL_;
}

void Manager::SetWaitingTransitionDelays(Duration fast, Duration conservative) {
  WriteLock lk(mu_);
  if (fast > Duration::zero()) fastWaiting_ = fast;
  if (conservative > Duration::zero()) conservativeWaiting_ = conservative;
}

std::pair<Duration, Duration> Manager::waitingTransitionDelays() const {
  ReadLock lk(mu_);
  return {fastWaiting_, conservativeWaiting_};
}

void Manager::SetAutoRefreshInterval(Duration d) {
  WriteLock lk(mu_);
  if (d > Duration::zero()) autoRefreshInterval_ = d;
}

Duration Manager::autoRefreshDelay() const {
  ReadLock lk(mu_);
  return autoRefreshInterval_ > Duration::zero() ? autoRefreshInterval_ : kDefaultAutoRefresh;
}

void Manager::SetHeadlessSnapshotTimeout(Duration d) {
  WriteLock lk(mu_);
  if (d > Duration::zero()) headlessSnapshotWait_ = d;
}

Duration Manager::headlessSnapshotTimeout() const {
  ReadLock lk(mu_);
  return headlessSnapshotWait_ > Duration::zero() ? headlessSnapshotWait_ : kDefaultHeadlessSnapshotWait;
}

Duration Manager::updateCoalesce() const {
  ReadLock lk(mu_);
  return updateCoalesce_;
}

void Manager::SetPreStartCommand(const std::string& command) {
  WriteLock lk(mu_);
  preStartCommand_ = TrimSpace(command);
}

void Manager::SetNotificationSentHook(SessionHook hook) {
  WriteLock lk(mu_);
  onNotificationSent_ = std::move(hook);
}

// ===== Feishu/Lark agent context =====

void Manager::SetLarkConversationProvider(std::shared_ptr<LarkConversationProvider> provider) {
  WriteLock lk(mu_);
  larkConversationProvider_ = std::move(provider);
}

void Manager::SetLarkAgentIdentity(const std::string& botID, const std::string& botName,
                                   const std::string& appID, const std::string& appName) {
  WriteLock lk(mu_);
  larkIdentity_ = LarkAgentIdentity{botID, botName, appID, appName};
}

}  // namespace kivo::session
