#include <vector>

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
    std::lock_guard<std::mutex> lk(mu_);
    if (output) *output = output_.Take();
    if (closed_) {
      queue->Close();
      return std::make_shared<Subscription>(queue, headless, std::weak_ptr<RuntimeSession>());
    }
    subscribers_[queue] = Subscriber{headless};
    // The renderer that requests were waiting for has arrived.
    if (headless) snapshot_.headlessStartUntil.reset();
    // A request made while no viewer of its kind was present reaches the newcomer.
    for (auto& [id, req] : snapshot_.requests) {
      if (req->headless == headless && !req->target) dispatchSnapshotRequestLocked(id, *req);
    }
    reportBrowser = !headless && !headlessRendererOwnsRoundLocked();
  }
  if (reportBrowser) {
    if (auto m = manager()) m->BrowserActive(id_);
  }
  return sub;
}

void RuntimeSession::Unsubscribe(const EventQueuePtr& queue) {
  if (!queue) return;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = subscribers_.find(queue);
  if (it == subscribers_.end()) return;
  subscribers_.erase(it);
  if (snapshot_.preferredBrowserSource == queue) snapshot_.preferredBrowserSource.reset();
  if (snapshot_.preferredHeadlessSource == queue) snapshot_.preferredHeadlessSource.reset();
  std::vector<std::string> unanswerable;
  for (auto& [id, req] : snapshot_.requests) {
    if (req->requiredTarget == queue) {
      unanswerable.push_back(id);
    } else if (req->target == queue) {
      req->target.reset();
      dispatchSnapshotRequestLocked(id, *req);
    }
  }
  for (const auto& id : unanswerable) {
    auto r = snapshot_.requests.find(id);
    SnapshotRequestPtr req = r->second;
    eraseSnapshotRequestLocked(id);
    if (req->waiter) req->waiter->Close();
  }
  queue->Close();
}

void RuntimeSession::cancelSnapshotRequestsLocked() {
  for (auto& [id, req] : snapshot_.requests) {
    if (req->waiter) req->waiter->Close();
  }
  snapshot_.requests.clear();
  snapshot_.pendingHeadlessSnapshots = 0;
  snapshot_.preferredBrowserSource.reset();
  snapshot_.preferredHeadlessSource.reset();
}

void RuntimeSession::closeSubscribersLocked() {
  for (const auto& [queue, sub] : subscribers_) queue->Close();
  subscribers_.clear();
}

}  // namespace kivo::session
