// Auto refresh: while the switch is on, a loop of its own patches the bound
// card every interval as long as the session runs; after a refresh on
// request, one more refresh follows an interval later. The loop waits on its
// stop signal holding the session only weakly, so it never keeps an ended
// session alive, and each tick checks that its signal is still the session's.

#include "common/log.h"
#include "common/strings.h"
#include "common/timer.h"
#include "session/runtime_session.h"

namespace kivo::session {

namespace {

constexpr Duration kFallbackAutoRefreshDelay = std::chrono::seconds(5);

bool Ended(const Session& s) { return !s.Live || ShellEnded(s.Status); }

}  // namespace

Duration RuntimeSession::autoRefreshDelay() const {
  auto m = manager();
  const Duration d = m ? m->AutoRefreshInterval() : Duration::zero();
  return d > Duration::zero() ? d : kFallbackAutoRefreshDelay;
}

void RuntimeSession::bindAutoRefreshMessageLocked(const std::string& messageID) {
  std::string id = TrimUnicodeSpace(messageID);
  if (!id.empty()) cards_.autoRefreshMessageID = std::move(id);
}

void RuntimeSession::stopAutoRefreshLocked() {
  if (cards_.autoRefreshStop) cards_.autoRefreshStop->Close();
  cards_.autoRefreshStop.reset();
}

Result<bool> RuntimeSession::ToggleAutoRefresh(const std::string& messageID) {
  std::jthread previous;
  bool enabled = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || !session_.Live || !session_.NotifyOnWaiting) return Error::New("notification is not enabled");
    std::string id = TrimUnicodeSpace(messageID);
    if (id.empty()) id = TrimUnicodeSpace(cards_.lastNotifiedMessageID);
    if (id.empty()) return Error::New("notification message is not available");
    if (cards_.Frozen(id)) return Error::New("notification message is frozen");
    if (cards_.autoRefreshEnabled) {
      stopAutoRefreshLocked();
      cards_.autoRefreshEnabled = false;
      cards_.autoRefreshMessageID.clear();
    } else {
      stopAutoRefreshLocked();
      cards_.autoRefreshEnabled = enabled = true;
      cards_.autoRefreshMessageID = id;
      auto stop = std::make_shared<OneShotSignal>();
      cards_.autoRefreshStop = stop;
      previous = std::move(cards_.autoRefreshThread);
      cards_.autoRefreshThread = std::jthread([weak = weak_from_this(), stop] { autoRefreshLoop(weak, stop); });
    }
  }
  // An earlier loop has its signal closed and ends at once; it holds the
  // session only weakly, so it need not be waited for here.
  if (previous.joinable()) previous.detach();
  return enabled;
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
    if (!self || !self->autoRefreshTick(stop)) return;
  }
}

bool RuntimeSession::autoRefreshTick(const std::shared_ptr<OneShotSignal>& stop) {
  std::string messageID;
  int64_t updateNo = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!cards_.autoRefreshEnabled || cards_.autoRefreshStop != stop) return false;
    if (closed_ || Ended(session_)) {
      stopAutoRefreshLocked();
      cards_.autoRefreshEnabled = false;
      cards_.autoRefreshMessageID.clear();
      return false;
    }
    // A frozen card cleared the bound id: the loop ticks on until a new card
    // of the round is bound.
    if (session_.Status != SessionStatus::kRunning || cards_.autoRefreshMessageID.empty()) return true;
    messageID = cards_.autoRefreshMessageID;
    updateNo = cards_.notificationUpdateNo;
  }
  if (Error err = AutoRefreshNotificationMessage(messageID, updateNo)) {
    log::Printf("lark card auto refresh failed session={} message={}: {}", id_, messageID, err.message());
  }
  return true;
}

void RuntimeSession::scheduleAutoRefreshOnce(const std::string& messageID) {
  if (!manager()) return;
  std::string id = TrimUnicodeSpace(messageID);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!cards_.autoRefreshEnabled || !cards_.autoRefreshStop) return;
    if (id.empty()) id = cards_.autoRefreshMessageID;
  }
  if (id.empty()) return;
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  // The refresh reads the screen and waits for the notifier: never on the timer thread.
  (void)TimerService::Shared().After(autoRefreshDelay(), [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    Go([self, id] {
      int64_t updateNo = 0;
      {
        std::lock_guard<std::mutex> lk(self->mu_);
        if (!self->cards_.autoRefreshEnabled || self->cards_.autoRefreshMessageID != id || self->closed_ ||
            Ended(self->session_)) {
          return;
        }
        updateNo = self->cards_.notificationUpdateNo;
      }
      if (Error err = self->AutoRefreshNotificationMessage(id, updateNo)) {
        log::Printf("lark card auto refresh after manual refresh failed session={} message={}: {}", self->id_, id,
                    err.message());
      }
    });
  });
}

}  // namespace kivo::session
