/*
 * Attaches viewers to a session and detaches them. Each viewer gets a bounded event queue, which
 * is also the key the session holds it under. A Subscription refers to the session weakly, so
 * unsubscribing after the session is gone does nothing.
 */
#include "session/manager.h"
#include "session/runtime_session.h"

namespace kivo::session {

void Subscription::Unsubscribe() {
  if (auto s = session_.lock()) s->Unsubscribe(queue_);
}

std::shared_ptr<Subscription> RuntimeSession::Subscribe(bool headless, ByteTail::Snapshot* output) {
  auto queue = std::make_shared<EventQueue>(kSubscriberQueueCapacity, kSubscriberBacklogBytes);
  auto sub = std::make_shared<Subscription>(queue, headless, weak_from_this());
  bool reportBrowser = false;
  {
    MutexLock lk(mu_);
    if (output) *output = output_.Take();
    if (closed_) {
      queue->Close();
      // A closed session still returns a subscription, but its queue is closed and no session
      // stands behind it, so a later Unsubscribe has no effect.
      return std::make_shared<Subscription>(queue, headless, std::weak_ptr<RuntimeSession>());
    }
    subscribers_[queue] = Subscriber{headless};
    snapshot_.ViewerJoined(headless, subscribers_);
    reportBrowser = !headless && !headlessRendererOwnsRoundLocked();
  }
  if (reportBrowser) {
    if (auto m = manager()) m->BrowserActive(id_);
  }
  return sub;
}

void RuntimeSession::Unsubscribe(const EventQueuePtr& queue) {
  if (!queue) return;
  MutexLock lk(mu_);
  auto it = subscribers_.find(queue);
  if (it == subscribers_.end()) return;
  subscribers_.erase(it);
  snapshot_.ViewerLeft(queue, subscribers_);
  queue->Close();
}

void RuntimeSession::closeSubscribersLocked() {
  for (const auto& [queue, sub] : subscribers_) queue->Close();
  subscribers_.clear();
}

}  // namespace kivo::session
