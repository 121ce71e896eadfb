// Auto refresh: while the switch is on, a loop of its own patches the bound
// card every interval as long as the session runs; after a refresh on
// request, one more refresh follows an interval later. The loop waits on its
// stop signal holding the session only weakly, so it never keeps an ended
// session alive, and each tick checks that its signal is still the session's.
// The switch, its card and what each step does next are the card state's
// (cards::AutoRefresh); here are the thread, the timer and the patch.

#include "common/log.h"
#include "common/timer.h"
#include "session/runtime_session.h"

namespace kivo::session {

namespace {

bool Ended(const Session& s) { return !s.Live || ShellEnded(s.Status); }

}  // namespace

Duration RuntimeSession::autoRefreshDelay() const {
  auto m = manager();
  return cards::AutoRefreshDelay(m ? m->AutoRefreshInterval() : Duration::zero());
}

Result<bool> RuntimeSession::ToggleAutoRefresh(const std::string& messageID) {
  MutexLock lk(mu_);
  // Toggle asks whether the card is frozen before it returns, under lk.
  auto frozen = [this](std::string_view id) KIVO_REQUIRES(mu_) { return cards_.Frozen(id); };
  auto toggled = cards_.autoRefresh.Toggle(!closed_ && session_.Live && session_.NotifyOnWaiting, messageID,
                                           cards_.current.MessageID(), frozen);
  if (!toggled.ok()) return toggled.error();
  if (toggled->loop) {
    cards_.autoRefresh.StartLoop(
        std::jthread([weak = weak_from_this(), stop = toggled->loop] { autoRefreshLoop(weak, stop); }));
  }
  return toggled->enabled;
}

void RuntimeSession::autoRefreshLoop(std::weak_ptr<RuntimeSession> weak, std::shared_ptr<OneShotSignal> stop) {
  for (;;) {
    Duration delay;
    {
      auto self = weak.lock();
      if (!self) return;
      delay = self->autoRefreshDelay();
    }
    if (stop->WaitFor(delay)) return;
    auto self = weak.lock();
    if (!self) return;
    cards::AutoRefresh::Tick tick;
    int64_t updateNo = 0;
    {
      MutexLock lk(self->mu_);
      tick = self->cards_.autoRefresh.OnTick(stop, self->closed_ || Ended(self->session_),
                                             self->session_.Status == SessionStatus::kRunning);
      updateNo = self->cards_.current.UpdateNo();
    }
    if (tick.kind == cards::AutoRefresh::Tick::Kind::kQuit) return;
    if (tick.kind == cards::AutoRefresh::Tick::Kind::kIdle) continue;
    if (Error err = self->AutoRefreshNotificationMessage(tick.messageID, updateNo)) {
      log::Printf("lark card auto refresh failed session={} message={}: {}", self->id_, tick.messageID,
                  err.message());
    }
  }
}

void RuntimeSession::scheduleAutoRefreshOnce(const std::string& messageID) {
  if (!manager()) return;
  std::optional<std::string> due;
  {
    MutexLock lk(mu_);
    due = cards_.autoRefresh.OnceAfterManual(messageID);
  }
  if (!due) return;
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  // The refresh reads the screen and waits for the notifier: never on the timer thread.
  // Not kept: the refresh checks its card when it fires.
  (void)TimerService::Shared().After(autoRefreshDelay(), [weak, id = std::move(*due)] {
    auto self = weak.lock();
    if (!self) return;
    Go([self, id] {
      int64_t updateNo = 0;
      {
        MutexLock lk(self->mu_);
        if (!self->cards_.autoRefresh.OnceStillDue(id, self->closed_ || Ended(self->session_))) return;
        updateNo = self->cards_.current.UpdateNo();
      }
      if (Error err = self->AutoRefreshNotificationMessage(id, updateNo)) {
        log::Printf("lark card auto refresh after manual refresh failed session={} message={}: {}", self->id_, id,
                    err.message());
      }
    });
  });
}

}  // namespace kivo::session
