// Restarting the agent of a session, or replacing it by another configured
// agent. The old agent is stopped first, and the launch command is typed only
// once the shell holds the terminal again: typed into an agent that still
// reads the terminal, the line would become that agent's next prompt.

#include <algorithm>

#include "common/agent_kind.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timer.h"
#include "session/agent_launch.h"
#include "session/agent_recovery.h"
#include "session/composer_readiness.h"
#include "session/runtime_session.h"
#include "session/session_texts.h"
#include "session/shell_words.h"

namespace kivo::session {

namespace {

using Clock = std::chrono::steady_clock;

const char kRestarting[] = "Agent 正在重启";
const char kNoCommand[] = "当前会话没有可用的 Agent 启动命令";
const char kUnavailable[] = "所选 Agent 当前不可用";
const char kAlready[] = "当前已经是 ";
const char kExitUnconfirmed[] = "Agent 重启失败：未能确认旧 Agent 已完全退出，因此没有执行新的启动命令。";
const char kLaunchNotConfigured[] = "Agent 重启失败：无法配置会话通知。";
const char kLaunchNotWritten[] = "Agent 重启失败：启动命令未能写入终端。";
const char kFollowUpFailed[] = "Agent 已重启，但上下文恢复指令发送失败。";
const char kRestartPurpose[] = "agent_restart";

const Error& ErrForegroundControlUnavailable() {
  static const Error e = Error::New("foreground process control unavailable");
  return e;
}

// "aiden" is the older name of Viruz; sessions stored back then still carry it.
bool IsViruzKind(const std::string& v) { return ParseAgentKindOrFormerName(v) == AgentKind::Viruz; }

}  // namespace

// ===== accepting a restart =====

Error RuntimeSession::RestartAgentWithLarkNotification(const std::string& prompt, const std::string& mentionOpenID) {
  const AgentRestartFollowUp followUp{TrimUnicodeSpace(prompt), TrimUnicodeSpace(mentionOpenID)};
  // The default agent is a Manager setting: read before the session lock.
  auto m = manager();
  const std::optional<AgentConfig> fallback = m ? std::optional<AgentConfig>(m->DefaultAgent()) : std::nullopt;

  AgentRestartPlan plan;
  {
    MutexLock lk(mu_);
    if (closed_ || !terminal_) return Error::New(kSessionOfflineAnswer);
    if (launch_.RestartPending()) return Error::New(kRestarting);

    std::string start = TrimUnicodeSpace(session_.LastAgentStartCommand);
    std::string kind = TrimUnicodeSpace(session_.LastAgentKind);
    std::string id = TrimUnicodeSpace(session_.LastAgentID);
    const bool viruz = IsViruzKind(id) || IsViruzKind(kind);
    if (viruz) {
      session_ = NormalizeViruzRecoveryCommands(session_);
      start = TrimUnicodeSpace(session_.LastAgentStartCommand);
    }
    const std::string recordedResume = TrimUnicodeSpace(session_.LastAgentResumeCommand);
    const bool claudeConversation = !ClaudeResumeSessionID(recordedResume).empty();
    if (start.empty() && fallback) {
      id = TrimUnicodeSpace(fallback->ID);
      kind = TrimUnicodeSpace(fallback->Kind);
      start = TrimUnicodeSpace(fallback->Command);
    }
    if (start.empty()) return Error::New(kNoCommand);

    // A Viruz session that names its Claude Code conversation continues it.
    plan.launch = viruz && claudeConversation ? recordedResume : start;
    plan.resume = !viruz ? start : (!recordedResume.empty() ? recordedResume : plan.launch);
    AgentLaunchInfo info = RecognizeAgentLaunch(ShellFields(plan.launch));
    if (info.recognized && (!viruz || TrimUnicodeSpace(plan.resume) == TrimUnicodeSpace(plan.launch))) {
      plan.resume = info.resume_command;
    }
    plan.id = id;
    plan.kind = kind;
    plan.start = start;

    launch_.BeginRestart();
    resetStartupNotificationLocked(followUp.mentionOpenID);
  }
  (void)BeginStartupNotification(followUp.mentionOpenID);  // the card's id is kept by the session itself
  return restartAgentAfterConfirmedExit(std::move(plan), followUp);
}

Result<AgentOption> RuntimeSession::SwitchAgentWithLarkNotification(const std::string& optionID,
                                                                    const std::string& prompt,
                                                                    const std::string& mentionOpenID) {
  const AgentRestartFollowUp followUp{TrimUnicodeSpace(prompt), TrimUnicodeSpace(mentionOpenID)};
  auto m = manager();
  if (!m) return Error::New(kSessionOfflineAnswer);
  // Looked up before the session lock: the options are a Manager setting.
  std::optional<AgentOption> option = m->FindAgentOption(optionID);
  if (!option) return Error::New(kUnavailable);
  {
    MutexLock lk(mu_);
    if (closed_ || !terminal_) return Error::New(kSessionOfflineAnswer);
    if (launch_.RestartPending()) return Error::New(kRestarting);
    if (ToLowerASCII(TrimUnicodeSpace(session_.LastAgentID)) == ToLowerASCII(TrimUnicodeSpace(option->ID))) {
      return Error::New(kAlready + option->Label);
    }
    launch_.BeginRestart();
    resetStartupNotificationLocked(followUp.mentionOpenID);
  }
  (void)BeginStartupNotification(followUp.mentionOpenID);  // the card's id is kept by the session itself
  // The switched agent must come back after a restart of the service too: a
  // known agent with its own resume form, any other command as it is. The
  // launch's recovery tracking may pin it further once the agent reports.
  const std::string command = TrimUnicodeSpace(option->Command);
  AgentLaunchInfo info = RecognizeAgentLaunch(ShellFields(command));
  AgentRestartPlan plan{command, option->ID, option->Kind, command, info.recognized ? info.resume_command : command};
  if (Error err = restartAgentAfterConfirmedExit(std::move(plan), followUp)) return err;
  return *option;
}

Error RuntimeSession::restartAgentAfterConfirmedExit(AgentRestartPlan plan, AgentRestartFollowUp followUp) {
  plan.launch = TrimUnicodeSpace(plan.launch);
  if (plan.launch.empty()) {
    MutexLock lk(mu_);
    launch_.EndRestart();
    // No agent will start: the start phase begun for it ends here too.
    cards_.startup.EndAgentStart();
    return Error::New(kNoCommand);
  }
  MarkAgentExitActivity();
  plan.kind = AgentKindForCommand(plan.launch, plan.kind);
  auto self = shared_from_this();
  Go([self, plan = std::move(plan), followUp = std::move(followUp)] { self->runAgentRestart(plan, followUp); });
  return Error();
}

// ===== the restart's own thread =====

void RuntimeSession::runAgentRestart(const AgentRestartPlan& plan, const AgentRestartFollowUp& followUp) {
  auto m = manager();
  const AgentStartTiming timing = m ? m->StartTiming() : AgentStartTiming{};

  if (Error err = terminateAgentForegroundProcess(GetTerminal(), timing.foregroundStopDeadline)) {
    finishAgentRestartFailure();
    log::Printf("agent restart cancelled session={}: {}", id_, err.message());
    return;
  }

  RecordShellCommandForRecovery(plan.launch);
  int64_t earlierVersion = 0;
  int64_t earlierHistory = 0;
  RecordCopy copy;
  {
    MutexLock lk(mu_);
    session_.LastMode = SessionMode::kAgent;
    session_.LastAgentID = TrimUnicodeSpace(plan.id);
    session_.LastAgentKind = plan.kind;
    if (std::string start = TrimUnicodeSpace(plan.start); !start.empty()) session_.LastAgentStartCommand = start;
    if (std::string resume = TrimUnicodeSpace(plan.resume); !resume.empty()) session_.LastAgentResumeCommand = resume;
    earlierVersion = snapshot_.Visible().version;
    earlierHistory = session_.HistorySize;
    trustProbe_.MenuGone();
    // Whatever the old agent's screen was asked for can no longer be answered.
    snapshot_.CancelForNewGeneration();
    round_.Abandon();
    turn_.ResetForAgentStart();
    session_.UpdatedAt = Now();
    copy = copyForStoreLocked();
  }
  (void)persist(copy);  // errors ignored: the next write carries the record

  prepareAgentWorkspaceTrust(plan.launch);
  auto line = agentLaunchCommand(plan.launch);
  if (!line) {
    finishAgentRestartContextFailure(kLaunchNotConfigured, false);
    return;
  }
  launchLines_.Begin();
  if (Error err = writeLine(*line)) {
    finishAgentRestartContextFailure(kLaunchNotWritten, false);
    log::Printf("agent restart command failed session={}: {}", id_, err.message());
    return;
  }

  {
    MutexLock lk(mu_);
    // Until output follows the launch line, the screen may still show the
    // old agent's composer: the start-up probe must not take it for the new one.
    launch_.LaunchLineTyped(session_.HistorySize);
    // The probe is otherwise armed by output: a restart whose old agent left
    // without a word must still look for the new composer.
    scheduleStartupComposerProbeLocked();
    if (followUp.prompt.empty()) {
      // The start-up probe ends the start once the new composer is shown.
      launch_.EndRestart();
      return;
    }
  }
  if (!waitForRestartedAgentComposer(plan.kind, earlierVersion, earlierHistory, timing.restartComposerWait)) {
    finishAgentRestartContextFailure(kFollowUpFailed, true);
    log::Printf("agent restart context follow-up timed out session={} agent={}", id_, plan.kind);
    return;
  }
  {
    MutexLock lk(mu_);
    // The follow-up opens a round of its own: the card no longer counts as
    // running, and a write still out for it is overtaken.
    (void)cards_.current.TakePatchVersionShowing(false);  // only the overtaking counts, not the version
  }
  if (Error err = SubmitAndWait({.Text = followUp.prompt, .MentionOpenID = followUp.mentionOpenID})) {
    finishAgentRestartContextFailure(kFollowUpFailed, true);
    log::Printf("agent restart context follow-up failed session={}: {}", id_, err.message());
    return;
  }
  {
    MutexLock lk(mu_);
    launch_.EndRestart();
  }
  log::Printf("agent restart context follow-up submitted session={} agent={} prompt_len={}", id_, plan.kind,
              followUp.prompt.size());
}

Error RuntimeSession::terminateAgentForegroundProcess(const std::shared_ptr<Terminal>& terminal, Duration deadline) {
  if (!terminal) return ErrClosedPipe();
  // Only a terminal that can see its foreground job end can confirm the old
  // agent's exit. Blind Ctrl-C bytes confirm nothing, so a terminal without
  // that control gets no launch line at all.
  ForegroundProcessController* control = terminal->ForegroundControl();
  if (control == nullptr) return ErrForegroundControlUnavailable();
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), std::chrono::duration_cast<Clock::duration>(deadline));
  Error err = control->TerminateForegroundProcess(ctx);
  cancel();
  return err;
}

bool RuntimeSession::waitForRestartedAgentComposer(const std::string& kind, int64_t earlierVersion,
                                                   int64_t earlierHistory, Duration wait) {
  if (wait <= Duration::zero()) return false;
  auto m = manager();
  const AgentStartTiming timing = m ? m->StartTiming() : AgentStartTiming{};
  const Clock::time_point begun = Clock::now();
  Clock::time_point deadline = begun + std::chrono::duration_cast<Clock::duration>(wait);
  // A question of the new agent does not use up the wait, but a question that
  // stays on screen must not hold the restart for ever either.
  const Clock::time_point limit =
      begun + std::chrono::duration_cast<Clock::duration>(std::max(wait, timing.restartComposerLimit));
  Clock::time_point previous = begun;
  for (;;) {
    if (Clock::now() >= deadline) return false;
    const auto pause = std::min<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(timing.restartComposerPoll), deadline - Clock::now());
    if (pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    const Duration budget =
        std::min<Duration>(std::chrono::duration_cast<Duration>(deadline - now), timing.restartSnapshotBudget);
    (void)requestFreshSnapshotFrom(budget, kRestartPurpose, nullptr);  // the loop looks at the screen itself

    bool live = false;
    bool ready = false;
    {
      MutexLock lk(mu_);
      live = !closed_ && session_.Live;
      const Clock::time_point polled = Clock::now();
      if (activeTerminalMenuLocked()) deadline = std::min(deadline + (polled - previous), limit);
      previous = polled;
      // A screen from before the launch (same version, same output) shows the
      // old agent, never the new one.
      ready = snapshot_.Visible().version > earlierVersion && session_.HistorySize > earlierHistory &&
              AgentComposerReady(snapshot_.Visible().text, snapshot_.Visible().source, kind);
    }
    if (!live || ready) return live && ready;
  }
}

// ===== failures =====

void RuntimeSession::finishAgentRestartFailure() {
  AgentRestartFailureEnd end;
  {
    MutexLock lk(mu_);
    launch_.EndRestart();
    // The old agent may still run: the session stays with it.
    session_.LastMode = SessionMode::kAgent;
    transitionStatusLocked("agent_restart_unconfirmed", SessionStatus::kWaiting, StatusVersions::kStateAndNotify);
    end = endAgentRestartFailureLocked(kExitUnconfirmed);
  }
  endAgentRestartFailure(end);
}

void RuntimeSession::finishAgentRestartContextFailure(const std::string& failure, bool launched) {
  AgentRestartFailureEnd end;
  {
    MutexLock lk(mu_);
    launch_.EndRestart();
    // The old agent is gone; without its launch line no new one runs: an
    // agent's command typed later would reach the plain shell, and no start
    // is left for the probe to finish.
    if (!launched) {
      session_.LastMode = SessionMode::kShell;
      cards_.startup.EndAgentStart();
    }
    stopRoundTimersLocked();
    transitionStatusLocked("agent_restart_failed", SessionStatus::kWaiting, StatusVersions::kStateAndNotify);
    end = endAgentRestartFailureLocked(TrimUnicodeSpace(failure));
  }
  endAgentRestartFailure(end);
}

RuntimeSession::AgentRestartFailureEnd RuntimeSession::endAgentRestartFailureLocked(std::string text) {
  AgentRestartFailureEnd end;
  end.startupCard = cards_.startup.HasCard();
  // The card engine patches the last card to its waiting state with this text.
  if (!end.startupCard) cards_.current.AppendText(text);
  end.copy = copyForStoreLocked();
  end.text = std::move(text);
  return end;
}

void RuntimeSession::endAgentRestartFailure(const AgentRestartFailureEnd& end) {
  (void)persist(end.copy);  // errors ignored: the next write carries the record
  if (!end.startupCard) return;
  auto self = shared_from_this();
  Go([self, text = end.text] { self->failStartupNotification(text); });
}

}  // namespace kivo::session
