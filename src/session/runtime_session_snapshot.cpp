// The session's side of the snapshot protocol: which renderer is asked, the
// wait for its reply without the session lock, starting the headless
// renderer, and what an applied screen changes in the session. The requests
// and the visible snapshot are the session's SnapshotProtocol
// (snapshot_protocol.h).

#include <algorithm>

#include "common/strings.h"
#include "common/log.h"
#include "screen/screen_lines.h"
#include "screen/codex_menu.h"
#include "screen/composer_ready.h"
#include "screen/terminal_menu.h"
#include "session/agent_launch.h"
#include "common/duration_text.h"
#include "session/runtime_session.h"
#include "session/snapshot_kind.h"

namespace kivo::session {

namespace {

using std::chrono::milliseconds;

// Below this budget a split would leave the first renderer too little time.
constexpr Duration kSplitBelow = milliseconds(300);
constexpr Duration kFirstAttemptCap = milliseconds(500);
constexpr Duration kHeadlessAttemptCap = milliseconds(2500);
constexpr Duration kDefaultHeadlessWait = std::chrono::seconds(10);

}  // namespace

// ----- asking -----

bool RuntimeSession::RequestFreshSnapshot(Duration timeout) { return requestFreshSnapshotFrom(timeout, "", nullptr); }

bool RuntimeSession::requestFreshSnapshotFrom(Duration t, std::string_view purposeIn, EventQueuePtr required) {
  if (t <= Duration::zero()) return false;
  const std::string purpose = TrimUnicodeSpace(purposeIn);
  const bool baseline = purpose == kSnapshotPurposeInputBaseline;
  auto m = manager();
  const bool canStart = m && m->CanStartBrowser();

  bool ownerPresent = false;
  bool ownerLeft = false;
  bool requiredHeadless = false;
  bool split = false;
  {
    MutexLock lk(mu_);
    // Within a round the renderer that took its baseline answers: only its
    // screen continues the baseline's rendering.
    if (!baseline && round_.Started() && round_.Start().responder) {
      if (subscribers_.count(round_.Start().responder) != 0) {
        required = round_.Start().responder;
        ownerPresent = true;
      } else {
        required.reset();
        ownerLeft = true;
      }
    }
    if (required) {
      auto it = subscribers_.find(required);
      requiredHeadless = it != subscribers_.end() && it->second.Headless;
    }
    int headless = 0;
    int browsers = 0;
    for (const auto& [q, sub] : subscribers_) (sub.Headless ? headless : browsers)++;
    const bool live = !closed_ && session_.Live;
    split = !ownerPresent && live && (headless > 0 || canStart) &&
            (browsers > 0 || (baseline && required != nullptr));
  }
  if (ownerLeft) log::Printf("snapshot round owner disconnected; allowing live renderer takeover session={}", id_);

  Duration first = t;
  if (split) first = t < kSplitBelow ? t : std::min<Duration>(t / 2, kFirstAttemptCap);
  SnapshotAttempt a = requestFreshSnapshotAttempt(first, requiredHeadless, purpose, required);
  if (ownerPresent || a.fresh || !a.attempted || !split) return a.fresh;
  // The browser did not answer: the headless renderer gets the whole budget
  // again (capped), not what the browser left of it.
  return requestFreshSnapshotAttempt(std::min(t, kHeadlessAttemptCap), true, purpose, nullptr).fresh;
}

RuntimeSession::SnapshotAttempt RuntimeSession::requestFreshSnapshotAttempt(Duration budget, bool preferHeadless,
                                                                            const std::string& purpose,
                                                                            const EventQueuePtr& required) {
  if (budget <= Duration::zero()) return {};
  auto m = manager();
  const bool canStart = m && m->CanStartBrowser();
  // The Manager's settings are read before the session lock.
  Duration headlessWait = m ? m->HeadlessSnapshotTimeout() : kDefaultHeadlessWait;
  if (headlessWait <= Duration::zero()) headlessWait = kDefaultHeadlessWait;

  std::string id;
  SnapshotRequestPtr req;
  bool needsStart = false;
  bool restart = false;
  bool dispatched = false;
  bool headless = false;
  int headlessCount = 0;
  int browserCount = 0;
  Duration wait = budget;
  {
    MutexLock lk(mu_);
    if (closed_ || !session_.Live) return {};
    for (const auto& [q, sub] : subscribers_) (sub.Headless ? headlessCount : browserCount)++;
    const bool headlessReachable = headlessCount > 0 || canStart;
    if (required) {
      auto it = subscribers_.find(required);
      if (it == subscribers_.end()) return {false, true};
      headless = it->second.Headless;
    } else if (preferHeadless && headlessReachable) {
      headless = true;
    } else {
      headless = browserCount == 0 && headlessReachable;
    }
    needsStart = headless && headlessCount == 0 && canStart;
    if (headlessCount == 0 && browserCount == 0 && !needsStart) return {};

    SnapshotProtocol::Begun begun = snapshot_.Begin(headless, required, purpose, subscribers_);
    if (!begun.request) return {false, true};
    id = std::move(begun.id);
    req = std::move(begun.request);
    dispatched = begun.dispatched;
    if (needsStart) {
      // A renderer that is still starting is waited for, not restarted: a
      // restart would kill the Chrome that is about to subscribe.
      const SnapshotProtocol::HeadlessStart start =
          snapshot_.AwaitHeadlessRenderer(budget, headlessWait, std::chrono::steady_clock::now());
      wait = start.wait;
      restart = start.restart;
    }
  }
  if (restart && m) m->RestartBrowser(id_);

  req->waiter->WaitFor(wait);

  bool fresh = false;
  {
    MutexLock lk(mu_);
    const SnapshotProtocol::Finished done = snapshot_.Finish(id, req, required != nullptr);
    fresh = done.fresh;
    dispatched = dispatched || done.dispatched;
  }
  log::Printf(
      "snapshot request finished session={} request_id={} purpose={} fresh={} dispatched={} subscribers={} "
      "real_subscribers={} headless_subscribers={} needed_browser={} headless_request={} timeout={}",
      id_, id, purpose, fresh, dispatched, headlessCount + browserCount, browserCount, headlessCount, needsStart,
      headless, FormatDuration(wait));
  return {fresh, true};
}

// ----- delivering -----

bool RuntimeSession::isSubscriberOfKindLocked(const EventQueuePtr& queue, bool headless) const {
  if (!queue) return false;
  auto it = subscribers_.find(queue);
  return it != subscribers_.end() && it->second.Headless == headless;
}

bool RuntimeSession::isBrowserSubscriberLocked(const EventQueuePtr& queue) const {
  return isSubscriberOfKindLocked(queue, false);
}

bool RuntimeSession::headlessRendererOwnsRoundLocked() const {
  if (round_.InputBaselineHeadless()) return true;
  if (round_.Started() &&
      (IsHeadlessSnapshotSource(round_.Start().source) ||
       isSubscriberOfKindLocked(round_.Start().responder, true))) {
    return true;
  }
  return snapshot_.HeadlessBaselinePending();
}

// ----- replies -----

void RuntimeSession::SetVisibleSnapshotResponseFrom(const std::string& screen, const std::string& source,
                                                    const std::string& requestID,
                                                    const EventQueuePtr& responder) {
  setVisibleSnapshot(screen, source, TrimUnicodeSpace(requestID), responder);
}

void RuntimeSession::NoteHeadlessRendererStarting(Duration wait) {
  if (wait <= Duration::zero()) wait = kDefaultHeadlessWait;
  MutexLock lk(mu_);
  if (closed_) return;
  for (const auto& [q, sub] : subscribers_) {
    if (sub.Headless) return;  // one is here: nothing to wait for
  }
  snapshot_.NoteHeadlessRendererStarting(wait, std::chrono::steady_clock::now());
}

void RuntimeSession::HeadlessRendererStartFailed() {
  MutexLock lk(mu_);
  if (closed_) return;
  for (const auto& [q, sub] : subscribers_) {
    if (sub.Headless) return;  // one is here and answers
  }
  snapshot_.HeadlessRendererFailed();
}

std::string RuntimeSession::agentKindLocked() const {
  return AgentKindForCommand(session_.LastAgentStartCommand, session_.LastAgentKind);
}

bool RuntimeSession::visibleSnapshotStaleForCurrentRoundLocked() const {
  return cards::VisibleSnapshotStale(input_.LastInputText(), snapshot_.Visible().text, snapshot_.Visible().version,
                                     round_.Start().screen, round_.Start().version);
}

std::optional<screen::TerminalInteraction> RuntimeSession::activeTerminalMenuLocked() const {
  // Rows of a page's text rendering cannot be trusted to be the terminal's.
  const snapshotSourceContinuity c = ParseSnapshotSourceContinuity(snapshot_.Visible().source);
  if (!c.valid || c.version != static_cast<int>(kSnapshotContinuityVersion) ||
      !IsBufferSnapshotContinuityBase(c.base)) {
    return std::nullopt;
  }
  // The screen the round started from shows the menu that its input answered,
  // and so does a later screen with the same text until the agent redraws.
  if (round_.Started() && snapshot_.Visible().version <= round_.Start().version) {
    return std::nullopt;
  }
  if (visibleSnapshotStaleForCurrentRoundLocked()) return std::nullopt;
  return screen::DetectTerminalMenu(snapshot_.Visible().text, id_, round_.NotifyVersion(), snapshot_.Visible().version);
}

void RuntimeSession::setVisibleSnapshot(const std::string& screenText, std::string source, std::string requestID,
                                        const EventQueuePtr& responder) {
  source = TrimUnicodeSpace(source);
  if (source.empty()) source = "unknown";
  auto m = manager();
  std::shared_ptr<cards::CardEngine> cards = m ? m->Cards() : nullptr;
  const size_t len = screenText.size();

  SnapshotReply reply;
  std::optional<RecordCopy> copy;
  int64_t waitingNotifyVersion = 0;
  int64_t version = 0;
  bool trustTyped = false;
  {
    MutexLock lk(mu_);
    if (closed_) {
      lk.Unlock();
      log::Printf("visible snapshot ignored session={} source={} request_id={} reason=session_closed len={}", id_,
                  source, requestID, len);
      return;
    }
    if (requestID.empty() && responder) requestID = snapshot_.LegacyRequestID(source, responder);
    if (!session_.Live || requestID.empty()) {
      lk.Unlock();
      log::Printf("visible snapshot ignored session={} source={} request_id={} reason={} len={}", id_, source,
                  requestID, requestID.empty() ? "missing_request_id" : "session_not_live", len);
      return;
    }
    reply = snapshot_.Apply(requestID, screenText, source, responder, terminalCols_);
    if (reply.outcome == SnapshotReply::Outcome::kRefused) {
      lk.Unlock();
      log::Printf(
          "visible snapshot ignored session={} source={} request_id={} reason=stale_wrong_source_or_responder "
          "len={}",
          id_, source, requestID, len);
      return;
    }
    const PendingSnapshotRequest& req = *reply.request;
    if (reply.outcome == SnapshotReply::Outcome::kOlderThanApplied) {
      // The screen of a newer request is already applied; this requester
      // still gets its answer.
      lk.Unlock();
      reply.Release();
      log::Printf(
          "visible snapshot ignored session={} source={} request_id={} reason=older_than_applied request_seq={} "
          "latest_seq={} len={}",
          id_, source, requestID, req.seq, reply.latestSeq, len);
      return;
    }
    const EventQueuePtr& from = reply.from;
    version = reply.version;
    if (req.purpose == kSnapshotPurposeInputBaseline) {
      round_.NoteInputBaseline(from, req.headless);
    }
    trustTyped = autoTrustWorkspaceLocked();

    std::optional<screen::TerminalInteraction> menu = activeTerminalMenuLocked();
    const bool composerReady =
        cards_.menu.Active() && !menu &&
        screen::StartupAgentComposerReady(screenText, ComposerSourceOf(source), agentKindLocked());
    const bool pending = cards_.menu.Pending().has_value();
    const bool newMenu = cards_.menu.NewOnScreen(menu, round_.NotifyVersion());
    const bool running = session_.Status == SessionStatus::kRunning;
    const bool toWaiting = m && !cards_.menu.Selecting() &&
                           (newMenu || (composerReady && (pending || running)) ||
                            (running && hasPendingCodexInteractionLocked(cards.get())));
    if (toWaiting) {
      stopRoundTimersLocked();
      waitingNotifyVersion =
          transitionStatusLocked("visible_snapshot", SessionStatus::kWaiting, StatusVersions::kStateAndNotify);
      if (menu) cards_.menu.Shown();
      if (composerReady && TrimUnicodeSpace(input_.LastInputText()) == "/model") launch_.ComposerSeenIdle();
      const std::string& card =
          cards_.startup.AgentStarting() ? cards_.startup.MessageID() : cards_.current.MessageID();
      notificationInteractionLocked(cards.get(), card);
      copy = copyForStoreLocked();
    }
  }
  log::Printf("visible snapshot updated session={} source={} request_id={} version={} len={} lines={} waiters={}",
              id_, source, requestID, version, len, screen::CountLogLines(screenText), 1);
  reply.Release();
  if (trustTyped) {
    // The next step of the menu (or the agent behind it) is looked at soon.
    Go([self = shared_from_this()] {
      // A late snapshot leaves the menu for the next one.
      (void)self->requestFreshSnapshotFrom(kWorkspaceTrustSnapshotBudget, "", nullptr);
    });
  }
  if (copy) {
    (void)persist(*copy);  // errors ignored: the record in memory stays and the next write carries it
    notifyInteractionDetached(waitingNotifyVersion);
  }
}

}  // namespace kivo::session
