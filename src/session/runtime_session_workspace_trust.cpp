// The folder-trust question of Claude Code, Codex and TRAE CLI, answered on the
// screen. Output that mentions trust asks for a fresh screen once the output
// rests; each stored screen that shows the question gets at most one arrow key
// and one Enter, so a menu read wrongly is never driven further.

#include "common/agent_kind.h"
#include "common/log.h"
#include "common/timer.h"
#include "screen/composer_ready.h"
#include "screen/workspace_trust_menu.h"
#include "session/composer_readiness.h"
#include "session/runtime_session.h"

namespace kivo::session {

namespace {

constexpr auto kTrustProbeDelay = std::chrono::milliseconds(300);

bool TrustAskingKind(const std::string& kind) {
  const AgentKind k = ParseAgentKind(kind);
  return k == AgentKind::Claude || InCodexFamily(k);
}

}  // namespace

void RuntimeSession::scheduleWorkspaceTrustProbeLocked(std::string_view output) {
  if (manager_.expired() || closed_ || session_.LastMode != SessionMode::kAgent) return;
  if (!TrustAskingKind(agentKindLocked())) return;
  if (trustProbe_.NoteOutput(output)) armWorkspaceTrustProbeLocked();
}

void RuntimeSession::armWorkspaceTrustProbeLocked() {
  const int64_t history = session_.HistorySize;
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  trustProbe_.Arm(TimerService::Shared().After(kTrustProbeDelay, [weak, history] {
    // The snapshot request waits for a renderer: never on the timer thread.
    if (auto self = weak.lock()) Go([self, history] { self->probeWorkspaceTrust(history); });
  }));
}

void RuntimeSession::probeWorkspaceTrust(int64_t historyWhenArmed) {
  {
    MutexLock lk(mu_);
    // Newer output re-armed the probe: that run asks instead.
    if (closed_ || session_.HistorySize != historyWhenArmed) return;
    trustProbe_.Fired();
  }
  // Storing the answer runs autoTrustWorkspaceLocked.
  // A late snapshot leaves the menu for the next one.
  (void)requestFreshSnapshotFrom(kWorkspaceTrustSnapshotBudget, "", nullptr);
}

bool RuntimeSession::autoTrustWorkspaceLocked() {
  if (closed_ || !session_.Live || !terminal_ || session_.LastMode != SessionMode::kAgent) return false;
  const std::string kind = agentKindLocked();
  const std::string& screenText = snapshot_.Visible().text;
  const screen::ComposerSource source = ComposerSourceOf(snapshot_.Visible().source);
  std::optional<std::string> keys = screen::WorkspaceTrustMenu(screenText, source, kind);
  if (!keys) {
    // The agent took input again: the next trust question is a new menu.
    if (screen::StartupAgentComposerReady(screenText, source, kind)) trustProbe_.MenuGone();
    return false;
  }
  const std::optional<TrustAction> action = trustProbe_.Answer(*keys);
  if (!action) return false;
  if (auto written = terminal_->Write(*keys); !written) {
    // Part of the keys may have reached the agent all the same: the action
    // stays taken, so this menu never gets a second arrow or Enter.
    log::Printf("workspace trust selection failed session={}: {}", id_, written.error().message());
    return false;
  }
  log::Printf("workspace trust selection session={} agent={} action={}", id_, kind, TrustActionText(*action));
  return true;
}

}  // namespace kivo::session
