#pragma once
// The snapshot protocol of one session. The runtime never renders the
// terminal: the screen exists only in its renderers (browser viewers and the
// headless renderer). Whoever needs the screen begins a request here, which
// hands it to one renderer's event queue; the requester waits on the
// request's waiter; the renderer's reply is matched back by the request's id
// and becomes the visible snapshot. Requests are numbered, and belong to a
// generation: once the session moves on (a new round, an agent restart, the
// end), replies to what was asked before are refused.
//
// Locks: every member is guarded by the owning session's lock
// (RuntimeSession::mu_, which the session's member is annotated with), and
// every method expects the caller to hold it. Nothing here takes a lock of
// its own, waits, logs or calls the session; the requester waits on the
// request's waiter with the session lock released, and a reply's requester
// is woken (SnapshotReply::Release) only after the session released it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/one_shot_signal.h"
#include "session/event_queue.h"

namespace kivo::session {

// One outstanding snapshot request. Shared by the request table and the
// requester, which reads applied after the reply handler removed it.
struct PendingSnapshotRequest {
  std::shared_ptr<OneShotSignal> waiter;  // closed when answered or cancelled
  bool headless = false;
  int64_t seq = 0;
  int64_t round = 0;
  EventQueuePtr target;
  EventQueuePtr requiredTarget;
  std::string purpose;
  bool applied = false;
};
using SnapshotRequestPtr = std::shared_ptr<PendingSnapshotRequest>;

// A viewer connection as the protocol sees it: a renderer of one kind. The
// session's viewer table is a map of these, handed in where a request has to
// find a renderer.
struct SnapshotViewer {
  bool Headless = false;
};
using SnapshotViewers = std::map<EventQueuePtr, SnapshotViewer>;

// The screen of the last reply applied (or of a typed Enter's baseline).
struct VisibleSnapshot {
  std::string text;
  std::string source;
  EventQueuePtr responder;  // the viewer connection it came from
  uint16_t cols = 0;        // the terminal's width when it was applied
  int64_t version = 0;      // raised by every screen applied
};

// What became of a renderer's reply.
struct SnapshotReply {
  enum class Outcome {
    kRefused,           // no such request, another generation, responder or kind
    kOlderThanApplied,  // answered, but a newer request's screen stays visible
    kApplied,           // the reply is the visible snapshot now
  };
  Outcome outcome = Outcome::kRefused;
  SnapshotRequestPtr request;  // the request answered; null when refused
  EventQueuePtr from;          // applied: the connection the screen came from
  int64_t version = 0;         // applied: the new visible version
  int64_t latestSeq = 0;       // older: the number of the request applied before
  // Wakes the requester of an answered request. Called once the session lock
  // is released.
  void Release() const;
};

class SnapshotProtocol {
 public:
  // The session's id names the requests ("snapshot-<session>-<number>").
  explicit SnapshotProtocol(std::string sessionID) : sessionID_(std::move(sessionID)) {}
  SnapshotProtocol(const SnapshotProtocol&) = delete;
  SnapshotProtocol& operator=(const SnapshotProtocol&) = delete;

  // ----- asking -----
  struct Begun {
    std::string id;
    SnapshotRequestPtr request;  // null: withdrawn, the required viewer took nothing
    bool dispatched = false;     // a viewer's queue took it
  };
  // Numbers a request of the current generation, enters it in the table and
  // hands it to a viewer of its kind: the required one, else the preferred
  // one first and then the others. A request that needs one viewer and that
  // viewer's queue did not take is withdrawn at once; any other stays in the
  // table for a viewer that subscribes later.
  Begun Begin(bool headless, const EventQueuePtr& required, const std::string& purpose,
              const SnapshotViewers& viewers);
  struct Finished {
    bool fresh = false;       // the requester has a screen at least as recent as it asked for
    bool dispatched = false;  // a viewer took it or it was answered
  };
  // After the requester's wait: fresh when its own reply arrived or, unless it
  // needed one viewer, a newer request of the same generation was applied
  // meanwhile. The request leaves the table if it is still there.
  Finished Finish(const std::string& id, const SnapshotRequestPtr& request, bool requiredViewer);

  // ----- the headless renderer's start -----
  struct HeadlessStart {
    std::chrono::nanoseconds wait{};  // how long the requester waits
    bool restart = false;             // the renderer has to be (re)started
  };
  // A request needs a headless renderer that is not there. A start still under
  // way is waited for (at least budget), never restarted: a restart would kill
  // the renderer that is about to subscribe. Otherwise a start window of
  // startWait opens and the renderer is to be started.
  HeadlessStart AwaitHeadlessRenderer(std::chrono::nanoseconds budget, std::chrono::nanoseconds startWait,
                                      std::chrono::steady_clock::time_point now);
  // A headless renderer was started outside the protocol: the start window
  // opens for wait unless one is still open.
  void NoteHeadlessRendererStarting(std::chrono::nanoseconds wait, std::chrono::steady_clock::time_point now);
  // The headless renderer asked for will not come: the start window closes,
  // and the headless requests no viewer took are dropped, their requesters
  // woken without a screen.
  void HeadlessRendererFailed();

  // ----- viewers -----
  // A viewer subscribed (viewers holds it): the requests of its kind that no
  // queue took reach it, and a headless one ends the start window.
  void ViewerJoined(bool headless, const SnapshotViewers& viewers);
  // A viewer left (viewers no longer holds it): it loses its preferred role;
  // requests handed to it go to another viewer of their kind, and those that
  // needed this one are withdrawn and their requesters woken.
  void ViewerLeft(const EventQueuePtr& queue, const SnapshotViewers& viewers);
  // The browser that typed answers the next browser requests first.
  void PreferBrowser(const EventQueuePtr& queue) { preferredBrowser_ = queue; }
  // The viewer of the kind asked first; null when none is.
  const EventQueuePtr& Preferred(bool headless) const { return headless ? preferredHeadless_ : preferredBrowser_; }

  // ----- generations -----
  // What was asked until now no longer describes the session (a new round, a
  // restarted agent, the end): the generation advances and every request is
  // dropped, its requester woken without a screen. Preferred viewers stay.
  void CancelForNewGeneration();
  int64_t Generation() const { return generation_; }
  // The viewers are gone: every request is dropped, its requester woken, and
  // no viewer is preferred any more.
  void CancelAll();

  // ----- replies -----
  // The one outstanding request of the current generation and the source's
  // kind that was handed to responder, which a reply without an id answers;
  // empty when there is not exactly one.
  std::string LegacyRequestID(const std::string& source, const EventQueuePtr& responder) const;
  // A renderer's reply (source trimmed, not empty). Refused unless requestID is
  // outstanding in the current generation, the source's kind is the request's
  // and responder, when given, is the viewer it was handed to. An answered
  // request leaves the table, and its viewer becomes the preferred one of its
  // kind when its screen is applied; cols is the terminal's width now.
  // Release the reply once the session lock is released.
  SnapshotReply Apply(const std::string& requestID, const std::string& screen, const std::string& source,
                      const EventQueuePtr& responder, uint16_t cols);
  // The screen a browser sent with a typed Enter becomes the visible snapshot
  // (an empty source is "browser:input-baseline"); the source used and the new
  // version.
  std::pair<std::string, int64_t> ApplyBaseline(const std::string& text, const std::string& source,
                                                const EventQueuePtr& responder, uint16_t cols);
  const VisibleSnapshot& Visible() const { return visible_; }

  // ----- reading the table -----
  // A headless renderer is asked for a round's baseline.
  bool HeadlessBaselinePending() const;
  size_t Pending() const { return requests_.size(); }
  int PendingHeadless() const { return pendingHeadless_; }

 private:
  // Takes a request out of the table (its waiter untouched).
  void erase(const std::string& id);
  // Hands a request to a viewer of its kind; false when no queue took it.
  bool dispatch(const std::string& id, PendingSnapshotRequest& req, const SnapshotViewers& viewers) const;
  // Closes every request's waiter and empties the table.
  void dropRequests();

  const std::string sessionID_;
  std::map<std::string, SnapshotRequestPtr> requests_;
  int64_t nextRequestID_ = 0;
  int64_t latestAppliedRequestID_ = 0;
  int64_t generation_ = 0;
  EventQueuePtr preferredBrowser_;
  EventQueuePtr preferredHeadless_;
  int pendingHeadless_ = 0;
  VisibleSnapshot visible_;
  // A headless renderer asked for and not yet subscribed: requests that need
  // one wait for this start instead of restarting the renderer again.
  std::optional<std::chrono::steady_clock::time_point> headlessStartUntil_;
};

}  // namespace kivo::session
