// While an agent starts, its screen is looked at once a second until its
// input composer shows: then the start is over, the session waits for input
// and the reply bridge may type the next queued chat message.

#include "common/agent_kind.h"
#include "common/log.h"
#include "common/timer.h"
#include "session/composer_readiness.h"
#include "session/runtime_session.h"

namespace kivo::session {

namespace {

// The agents whose composer the screen readers can recognise.
bool ProbedKind(const std::string& kind) { return ReportsTurns(ParseAgentKind(kind)); }

}  // namespace

void RuntimeSession::scheduleStartupComposerProbeLocked() {
  auto m = manager_.lock();
  if (!m || closed_ || !session_.Live || !cards_.startup.AgentStarting() ||
      cards_.startup.TimerArmed()) {
    return;
  }
  if (!ProbedKind(agentKindLocked())) return;
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  cards_.startup.ArmTimer(TimerService::Shared().After(m->StartTiming().composerProbeInterval, [weak] {
    // The probe waits for a renderer's answer: never on the timer thread.
    if (auto self = weak.lock()) Go([self] { self->probeStartupComposer(); });
  }));
}

void RuntimeSession::probeStartupComposer() {
  auto m = manager();
  const AgentStartTiming timing = m ? m->StartTiming() : AgentStartTiming{};
  (void)BeginStartupNotification("");  // the card's id is kept by the session itself
  int64_t outputAsked = 0;
  {
    MutexLock lk(mu_);
    outputAsked = session_.HistorySize;
  }
  const bool fresh = RequestFreshSnapshot(timing.composerProbeSnapshot);

  RecordCopy copy;
  std::string kind;
  bool roundUnderway = false;
  {
    MutexLock lk(mu_);
    cards_.startup.TimerRan();
    if (closed_ || !session_.Live || !cards_.startup.AgentStarting()) return;
    kind = agentKindLocked();
    // A restart under way or text typed on the session's behalf means the
    // screen may not show the agent that is starting; so does a screen asked
    // for before any output followed a restart's launch line (renderers
    // answer in the order of the session's events, so a later one has it).
    const bool ready = fresh && launch_.ScreenMayShowStartingAgent(outputAsked) &&
                       AgentComposerReady(snapshot_.Visible().text, snapshot_.Visible().source, kind);
    if (!ready) {
      scheduleStartupComposerProbeLocked();
      return;
    }
    cards_.startup.EndAgentStart();
    // A prompt typed into the starting agent (a viewer's keys) started a
    // round that the agent is answering now: the start is over, but the
    // session keeps running until that round ends, and the chat's queued
    // inputs wait for its card.
    roundUnderway = round_.Started() && session_.Status == SessionStatus::kRunning;
    if (!roundUnderway) {
      stopRoundTimersLocked();
      launch_.ComposerSeenIdle();
      cards_.menu.Dismissed();
      transitionStatusLocked("startup_composer", SessionStatus::kWaiting, StatusVersions::kStateAndNotify);
      copy = copyForStoreLocked();
    }
  }
  if (!roundUnderway) (void)persist(copy);  // errors ignored: the next write carries the record
  finishStartupNotification(cards::kCardStartupDoneText, false);
  log::Printf("startup composer ready session={} agent={}{}", id_, kind, roundUnderway ? " round=running" : "");
  if (m && !roundUnderway) m->NotificationSent(id_);
}

}  // namespace kivo::session
