// The folder-trust question of Claude Code, Codex and TRAE CLI, answered on the
// screen. Output that mentions trust asks for a fresh screen once the output
// rests; each stored screen that shows the question gets at most one arrow key
// and one Enter, so a menu read wrongly is never driven further.

#include "common/agent_kind.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timer.h"
#include "screen/composer_ready.h"
#include "screen/workspace_trust_menu.h"
#include "session/composer_readiness.h"
#include "session/runtime_session.h"

namespace kivo::session {

namespace {

constexpr size_t kTrustProbeTail = 128;
constexpr auto kTrustProbeDelay = std::chrono::milliseconds(300);

const char kActionSelect[] = "select";
const char kActionConfirm[] = "confirm";

bool TrustAskingKind(const std::string& kind) {
  const AgentKind k = ParseAgentKind(kind);
  return k == AgentKind::Claude || InCodexFamily(k);
}

}  // namespace

void RuntimeSession::scheduleWorkspaceTrustProbeLocked(std::string_view output) {
  if (manager_.expired() || closed_ || session_.LastMode != SessionMode::kAgent) return;
  if (!TrustAskingKind(agentKindLocked())) return;
  // The tail keeps a word split across two pieces of output findable.
  std::string text = workspaceTrustProbeTail_;
  text.append(output);
  workspaceTrustProbeTail_ = text.size() > kTrustProbeTail ? text.substr(text.size() - kTrustProbeTail) : text;
  if (workspaceTrustProbe_.Active() || ToLowerASCII(text).find("trust") != std::string::npos) {
    armWorkspaceTrustProbeLocked();
  }
}

void RuntimeSession::armWorkspaceTrustProbeLocked() {
  workspaceTrustProbe_.Stop();
  const int64_t history = session_.HistorySize;
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  workspaceTrustProbe_ = TimerService::Shared().After(kTrustProbeDelay, [weak, history] {
    // The snapshot request waits for a renderer: never on the timer thread.
    if (auto self = weak.lock()) Go([self, history] { self->probeWorkspaceTrust(history); });
  });
}

void RuntimeSession::probeWorkspaceTrust(int64_t historyWhenArmed) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Newer output re-armed the probe: that run asks instead.
    if (closed_ || session_.HistorySize != historyWhenArmed) return;
    workspaceTrustProbe_ = Timer();
  }
  // Storing the answer runs autoTrustWorkspaceLocked.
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
    if (screen::StartupAgentComposerReady(screenText, source, kind)) workspaceTrustAction_.clear();
    return false;
  }
  if (workspaceTrustAction_ == kActionConfirm) return false;
  const bool confirm = *keys == "\r";
  if (!confirm && workspaceTrustAction_ == kActionSelect) return false;
  workspaceTrustAction_ = confirm ? kActionConfirm : kActionSelect;
  if (auto written = terminal_->Write(*keys); !written) {
    // Part of the keys may have reached the agent all the same: the action
    // stays taken, so this menu never gets a second arrow or Enter.
    log::Printf("workspace trust selection failed session={}: {}", id_, written.error().message());
    return false;
  }
  log::Printf("workspace trust selection session={} agent={} action={}", id_, kind, workspaceTrustAction_);
  return true;
}

}  // namespace kivo::session
