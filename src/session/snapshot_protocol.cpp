/*
 * Follows screen snapshot requests from the offer to a viewer's event queue until they are
 * answered, dropped or withdrawn. Begin enters a request in the table and offers it to a viewer of
 * its kind; if none takes it, it can wait there for ViewerJoined. Apply matches a reply to its
 * request and keeps an older answer from replacing a newer one, and Finish tells the requester how
 * the request ended. Sequence numbers order the requests, and the generation separates those made
 * before CancelForNewGeneration. pendingHeadless_ counts the headless entries and must change
 * together with the table.
 */
#include "session/snapshot_protocol.h"

#include <algorithm>
#include <vector>

#include "common/strings.h"
#include "session/snapshot_kind.h"

namespace kivo::session {

namespace {

// A remembered queue may belong to a viewer that has left, so it must still be in viewers, and of
// the wanted kind, before an event is pushed to it.
bool IsViewerOfKind(const SnapshotViewers& viewers, const EventQueuePtr& queue, bool headless) {
  if (!queue) return false;
  auto it = viewers.find(queue);
  return it != viewers.end() && it->second.Headless == headless;
}

}  // namespace

// Wakes the requester. Apply has already taken the request out of the table, where the cancelling
// methods would find it, so its caller must do this. A refused reply has no request, and nothing
// happens.
void SnapshotReply::Release() const {
  if (request && request->waiter) request->waiter->Close();
}

// ----- asking -----

SnapshotProtocol::Begun SnapshotProtocol::Begin(bool headless, const EventQueuePtr& required,
                                                const std::string& purpose, const SnapshotViewers& viewers) {
  auto req = std::make_shared<PendingSnapshotRequest>();
  req->waiter = std::make_shared<OneShotSignal>();
  req->headless = headless;
  // Numbers keep rising across generations, so seq alone tells which of two requests is newer.
  req->seq = ++nextRequestID_;
  req->round = generation_;
  req->requiredTarget = required;
  req->purpose = purpose;
  Begun begun;
  begun.id = "snapshot-" + sessionID_ + "-" + std::to_string(req->seq);
  requests_[begun.id] = req;
  if (headless) ++pendingHeadless_;

  begun.dispatched = dispatch(begun.id, *req, viewers);
  // A required viewer that cannot take the event ends the attempt, and begun.request stays null.
  // Any other request stays in the table without a target.
  if (required && !begun.dispatched) {
    erase(begun.id);
    return begun;
  }
  begun.request = std::move(req);
  return begun;
}

// Takes the request out of the table, answered or not. If request 4 got no answer but request 5 of
// the same generation was applied, 4 < 5 makes it fresh, unless one particular viewer was
// required.
SnapshotProtocol::Finished SnapshotProtocol::Finish(const std::string& id, const SnapshotRequestPtr& request,
                                                    bool requiredViewer) {
  Finished done;
  // A newer request of the same generation that was answered meanwhile shows
  // the screen at least as recent as this one would have.
  done.fresh = request->applied || (!requiredViewer && request->round == generation_ &&
                                    request->seq < latestAppliedRequestID_);
  auto it = requests_.find(id);
  if (it != requests_.end() && it->second == request) erase(id);
  // The target is read again because ViewerJoined may have found one after Begin did not.
  done.dispatched = request->target != nullptr || request->applied;
  return done;
}

void SnapshotProtocol::erase(const std::string& id) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  if (it->second->headless && pendingHeadless_ > 0) --pendingHeadless_;
  requests_.erase(it);
}

bool SnapshotProtocol::dispatch(const std::string& id, PendingSnapshotRequest& req,
                                const SnapshotViewers& viewers) const {
  // A request that already has a target is not sent twice.
  if (req.target) return true;
  RuntimeEvent ev;
  ev.Type = kEventSnapshotRequest;
  ev.RequestID = id;
  ev.Purpose = req.purpose;
  // A full queue refuses at once; the next renderer of the kind is tried.
  auto offer = [&](const EventQueuePtr& q) {
    if (!q->TryPush(ev)) return false;
    req.target = q;
    return true;
  };
  if (req.requiredTarget) {
    return IsViewerOfKind(viewers, req.requiredTarget, req.headless) && offer(req.requiredTarget);
  }
  const EventQueuePtr& preferred = Preferred(req.headless);
  if (IsViewerOfKind(viewers, preferred, req.headless) && offer(preferred)) return true;
  for (const auto& [q, viewer] : viewers) {
    // The preferred viewer, if it is of this kind, has just refused above.
    if (viewer.Headless != req.headless || q == preferred) continue;
    if (offer(q)) return true;
  }
  return false;
}

// ----- the headless renderer's start -----

SnapshotProtocol::HeadlessStart SnapshotProtocol::AwaitHeadlessRenderer(std::chrono::nanoseconds budget,
                                                                        std::chrono::nanoseconds startWait,
                                                                        std::chrono::steady_clock::time_point now) {
  // A start under way is shared. With a startWait of 10 s, a caller 4 s later with a budget of 2 s
  // waits max(2, 6) = 6 s and gets false; true goes to the caller that opens the window.
  if (headlessStartUntil_ && now < *headlessStartUntil_) {
    return {std::max<std::chrono::nanoseconds>(budget, *headlessStartUntil_ - now), false};
  }
  headlessStartUntil_ = now + startWait;
  return {startWait, true};
}

void SnapshotProtocol::NoteHeadlessRendererStarting(std::chrono::nanoseconds wait,
                                                    std::chrono::steady_clock::time_point now) {
  // A window still running is neither extended nor shortened.
  if (!headlessStartUntil_ || *headlessStartUntil_ <= now) {
    headlessStartUntil_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  }
}

// Gives up the headless requests that no viewer has taken; one with a target may still be
// answered. Clearing the window lets the next AwaitHeadlessRenderer open a new one.
void SnapshotProtocol::HeadlessRendererFailed() {
  headlessStartUntil_.reset();
  std::vector<std::string> unanswerable;
  for (const auto& [id, req] : requests_) {
    if (req->headless && !req->target) unanswerable.push_back(id);
  }
  // Erasing inside the loop above would invalidate its iterator, so the ids are collected first.
  // The shared pointer keeps the request alive until its waiter is closed.
  for (const auto& id : unanswerable) {
    SnapshotRequestPtr req = requests_.find(id)->second;
    erase(id);
    if (req->waiter) req->waiter->Close();
  }
}

// ----- viewers -----

void SnapshotProtocol::ViewerJoined(bool headless, const SnapshotViewers& viewers) {
  // The renderer that requests were waiting for has arrived.
  if (headless) headlessStartUntil_.reset();
  // A request made while no viewer of its kind was present reaches the newcomer.
  for (auto& [id, req] : requests_) {
    // viewers must already contain the newcomer, since dispatch looks for takers only there.
    if (req->headless == headless && !req->target) dispatch(id, *req, viewers);
  }
}

void SnapshotProtocol::ViewerLeft(const EventQueuePtr& queue, const SnapshotViewers& viewers) {
  if (preferredBrowser_ == queue) preferredBrowser_.reset();
  if (preferredHeadless_ == queue) preferredHeadless_.reset();
  std::vector<std::string> unanswerable;
  for (auto& [id, req] : requests_) {
    if (req->requiredTarget == queue) {
      unanswerable.push_back(id);
    } else if (req->target == queue) {
      // dispatch returns early while a target is set. viewers must no longer hold the departed
      // queue, or it could be chosen again.
      req->target.reset();
      dispatch(id, *req, viewers);
    }
  }
  for (const auto& id : unanswerable) {
    auto r = requests_.find(id);
    SnapshotRequestPtr req = r->second;
    erase(id);
    if (req->waiter) req->waiter->Close();
  }
}

// ----- generations -----

void SnapshotProtocol::dropRequests() {
  for (auto& [id, req] : requests_) {
    if (req && req->waiter) req->waiter->Close();
  }
  requests_.clear();
  // clear() bypasses erase, so the count is reset by hand.
  pendingHeadless_ = 0;
}

void SnapshotProtocol::CancelForNewGeneration() {
  // Dropped requests keep the old round, so Finish does not count a newer generation's answer as
  // theirs.
  ++generation_;
  dropRequests();
}

void SnapshotProtocol::CancelAll() {
  dropRequests();
  preferredBrowser_.reset();
  preferredHeadless_.reset();
}

// ----- replies -----

std::string SnapshotProtocol::LegacyRequestID(const std::string& source, const EventQueuePtr& responder) const {
  const bool headless = IsHeadlessSnapshotSource(source);
  std::string found;
  int matches = 0;
  for (const auto& [id, req] : requests_) {
    if (req->target != responder || req->round != generation_ || req->headless != headless) continue;
    found = id;
    ++matches;
  }
  // With two matches nothing tells which one the reply answers, so neither is chosen.
  return matches == 1 ? found : std::string();
}

// A reply is accepted if its id is in the table, its source is of the requested kind, the request
// is of the current generation and the responder, when given, is the viewer asked. Otherwise the
// request stays in the table and can still be answered.
SnapshotReply SnapshotProtocol::Apply(const std::string& requestID, const std::string& screen,
                                      const std::string& source, const EventQueuePtr& responder, uint16_t cols) {
  SnapshotReply reply;
  auto it = requests_.find(requestID);
  if (it == requests_.end() || (responder && responder != it->second->target) ||
      it->second->round != generation_ || IsHeadlessSnapshotSource(source) != it->second->headless) {
    return reply;
  }
  reply.request = it->second;
  PendingSnapshotRequest& req = *reply.request;
  erase(requestID);
  if (req.seq < latestAppliedRequestID_) {
    // The screen of a newer request is already applied; this requester
    // still gets its answer.
    req.applied = true;
    reply.outcome = SnapshotReply::Outcome::kOlderThanApplied;
    reply.latestSeq = latestAppliedRequestID_;
    return reply;
  }
  // Requests with lower numbers now count as older, and the viewer that answered becomes the first
  // that dispatch tries for its kind.
  latestAppliedRequestID_ = req.seq;
  req.applied = true;
  (req.headless ? preferredHeadless_ : preferredBrowser_) = req.target;

  reply.outcome = SnapshotReply::Outcome::kApplied;
  reply.from = responder ? responder : req.target;
  visible_.text = screen;
  visible_.source = source;
  visible_.responder = reply.from;
  visible_.cols = cols;
  reply.version = ++visible_.version;
  return reply;
}

// Stores a screen that answers no request. latestAppliedRequestID_ stays as it is, so a pending
// request can still replace this screen; the shared version counter rises as in Apply.
std::pair<std::string, int64_t> SnapshotProtocol::ApplyBaseline(const std::string& text, const std::string& source,
                                                                const EventQueuePtr& responder, uint16_t cols) {
  std::string used = TrimUnicodeSpace(source);
  if (used.empty()) used = "browser:input-baseline";
  visible_.text = text;
  visible_.source = used;
  visible_.responder = responder;
  visible_.cols = cols;
  return {used, ++visible_.version};
}

// ----- reading the table -----

bool SnapshotProtocol::HeadlessBaselinePending() const {
  // Requests without a target count too. pendingHeadless_ would not do here, as it ignores the
  // purpose.
  return std::any_of(requests_.begin(), requests_.end(), [](const auto& entry) {
    return entry.second->headless && entry.second->purpose == kSnapshotPurposeInputBaseline;
  });
}

}  // namespace kivo::session
