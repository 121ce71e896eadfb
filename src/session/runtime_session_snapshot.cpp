// The snapshot protocol. The runtime never renders the terminal: the screen
// exists only in its renderers (browser viewers and the headless renderer), so
// whoever needs the screen asks one renderer through its event queue and
// waits, without the session lock, for the reply with the same request id.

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
    std::lock_guard<std::mutex> lk(mu_);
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
    std::lock_guard<std::mutex> lk(mu_);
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

    req = std::make_shared<PendingSnapshotRequest>();
    req->waiter = std::make_shared<OneShotSignal>();
    req->headless = headless;
    req->seq = ++snapshot_.nextSnapshotRequestID;
    req->round = snapshot_.snapshotRoundGeneration;
    req->requiredTarget = required;
    req->purpose = purpose;
    id = "snapshot-" + id_ + "-" + std::to_string(req->seq);
    snapshot_.requests[id] = req;
    if (headless) ++snapshot_.pendingHeadlessSnapshots;

    dispatched = dispatchSnapshotRequestLocked(id, *req);
    if (required && !dispatched) {
      eraseSnapshotRequestLocked(id);
      return {false, true};
    }
    if (needsStart) {
      // A renderer that is still starting is waited for, not restarted: a
      // restart would kill the Chrome that is about to subscribe.
      const auto now = std::chrono::steady_clock::now();
      if (snapshot_.headlessStartUntil && now < *snapshot_.headlessStartUntil) {
        wait = std::max<Duration>(budget, *snapshot_.headlessStartUntil - now);
      } else {
        snapshot_.headlessStartUntil = now + headlessWait;
        restart = true;
        wait = headlessWait;
      }
    }
  }
  if (restart && m) m->RestartBrowser(id_);

  req->waiter->WaitFor(wait);

  bool fresh = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A newer request of the same round that was answered meanwhile shows the
    // screen at least as recent as this one would have.
    fresh = req->applied || (!required && req->round == snapshot_.snapshotRoundGeneration &&
                             req->seq < snapshot_.latestAppliedSnapshotRequestID);
    auto it = snapshot_.requests.find(id);
    if (it != snapshot_.requests.end() && it->second == req) eraseSnapshotRequestLocked(id);
    dispatched = dispatched || req->target != nullptr || req->applied;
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

void RuntimeSession::eraseSnapshotRequestLocked(const std::string& id) {
  auto it = snapshot_.requests.find(id);
  if (it == snapshot_.requests.end()) return;
  if (it->second->headless && snapshot_.pendingHeadlessSnapshots > 0) --snapshot_.pendingHeadlessSnapshots;
  snapshot_.requests.erase(it);
}

bool RuntimeSession::dispatchSnapshotRequestLocked(const std::string& id, PendingSnapshotRequest& req) {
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
    return isSubscriberOfKindLocked(req.requiredTarget, req.headless) && offer(req.requiredTarget);
  }
  const EventQueuePtr& preferred =
      req.headless ? snapshot_.preferredHeadlessSource : snapshot_.preferredBrowserSource;
  if (isSubscriberOfKindLocked(preferred, req.headless) && offer(preferred)) return true;
  for (const auto& [q, sub] : subscribers_) {
    if (sub.Headless != req.headless || q == preferred) continue;
    if (offer(q)) return true;
  }
  return false;
}

bool RuntimeSession::headlessRendererOwnsRoundLocked() const {
  if (round_.InputBaselineHeadless()) return true;
  if (round_.Started() &&
      (IsHeadlessSnapshotSource(round_.Start().source) ||
       isSubscriberOfKindLocked(round_.Start().responder, true))) {
    return true;
  }
  return std::any_of(snapshot_.requests.begin(), snapshot_.requests.end(), [](const auto& entry) {
    return entry.second->headless && entry.second->purpose == kSnapshotPurposeInputBaseline;
  });
}

// ----- replies -----

void RuntimeSession::SetVisibleSnapshotResponseFrom(const std::string& screen, const std::string& source,
                                                    const std::string& requestID,
                                                    const EventQueuePtr& responder) {
  setVisibleSnapshot(screen, source, TrimUnicodeSpace(requestID), responder);
}

std::string RuntimeSession::uniqueLegacySnapshotRequestIDLocked(const std::string& source,
                                                                const EventQueuePtr& responder) const {
  const bool headless = IsHeadlessSnapshotSource(source);
  std::string found;
  int matches = 0;
  for (const auto& [id, req] : snapshot_.requests) {
    if (req->target != responder || req->round != snapshot_.snapshotRoundGeneration || req->headless != headless) {
      continue;
    }
    found = id;
    ++matches;
  }
  return matches == 1 ? found : std::string();
}

std::pair<std::string, int64_t> RuntimeSession::applyInputSnapshotBaselineLocked(const std::string& text,
                                                                                 const std::string& source,
                                                                                 const EventQueuePtr& responder) {
  std::string used = TrimUnicodeSpace(source);
  if (used.empty()) used = "browser:input-baseline";
  snapshot_.visibleSnapshot = text;
  snapshot_.visibleSnapshotSource = used;
  snapshot_.visibleSnapshotResponder = responder;
  snapshot_.visibleSnapshotCols = terminalCols_;
  return {used, ++snapshot_.visibleSnapshotVersion};
}

void RuntimeSession::NoteHeadlessRendererStarting(Duration wait) {
  if (wait <= Duration::zero()) wait = kDefaultHeadlessWait;
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  for (const auto& [q, sub] : subscribers_) {
    if (sub.Headless) return;  // one is here: nothing to wait for
  }
  const auto now = std::chrono::steady_clock::now();
  if (!snapshot_.headlessStartUntil || *snapshot_.headlessStartUntil <= now) {
    snapshot_.headlessStartUntil = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  }
}

std::string RuntimeSession::agentKindLocked() const {
  return AgentKindForCommand(session_.LastAgentStartCommand, session_.LastAgentKind);
}

std::optional<screen::TerminalInteraction> RuntimeSession::activeTerminalMenuLocked() const {
  // Rows of a page's text rendering cannot be trusted to be the terminal's.
  const snapshotSourceContinuity c = ParseSnapshotSourceContinuity(snapshot_.visibleSnapshotSource);
  if (!c.valid || c.version != static_cast<int>(kSnapshotContinuityVersion) ||
      !IsBufferSnapshotContinuityBase(c.base)) {
    return std::nullopt;
  }
  // The screen the round started from shows the menu that its input answered,
  // and so does a later screen with the same text until the agent redraws.
  if (round_.Started() && snapshot_.visibleSnapshotVersion <= round_.Start().version) {
    return std::nullopt;
  }
  if (visibleSnapshotStaleForCurrentRoundLocked()) return std::nullopt;
  return screen::DetectTerminalMenu(snapshot_.visibleSnapshot, id_, round_.NotifyVersion(),
                                    snapshot_.visibleSnapshotVersion);
}

void RuntimeSession::setVisibleSnapshot(const std::string& screenText, std::string source, std::string requestID,
                                        const EventQueuePtr& responder) {
  source = TrimUnicodeSpace(source);
  if (source.empty()) source = "unknown";
  auto m = manager();
  std::shared_ptr<cards::CardEngine> cards = m ? m->Cards() : nullptr;
  const size_t len = screenText.size();

  SnapshotRequestPtr req;
  std::optional<RecordCopy> copy;
  int64_t waitingNotifyVersion = 0;
  int64_t version = 0;
  bool trustTyped = false;
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) {
      lk.unlock();
      log::Printf("visible snapshot ignored session={} source={} request_id={} reason=session_closed len={}", id_,
                  source, requestID, len);
      return;
    }
    if (requestID.empty() && responder) requestID = uniqueLegacySnapshotRequestIDLocked(source, responder);
    if (!session_.Live || requestID.empty()) {
      lk.unlock();
      log::Printf("visible snapshot ignored session={} source={} request_id={} reason={} len={}", id_, source,
                  requestID, requestID.empty() ? "missing_request_id" : "session_not_live", len);
      return;
    }
    auto it = snapshot_.requests.find(requestID);
    if (it == snapshot_.requests.end() || (responder && responder != it->second->target) ||
        it->second->round != snapshot_.snapshotRoundGeneration ||
        IsHeadlessSnapshotSource(source) != it->second->headless) {
      lk.unlock();
      log::Printf(
          "visible snapshot ignored session={} source={} request_id={} reason=stale_wrong_source_or_responder "
          "len={}",
          id_, source, requestID, len);
      return;
    }
    req = it->second;
    eraseSnapshotRequestLocked(requestID);
    if (req->seq < snapshot_.latestAppliedSnapshotRequestID) {
      // The screen of a newer request is already applied; this requester
      // still gets its answer.
      req->applied = true;
      const int64_t latest = snapshot_.latestAppliedSnapshotRequestID;
      lk.unlock();
      req->waiter->Close();
      log::Printf(
          "visible snapshot ignored session={} source={} request_id={} reason=older_than_applied request_seq={} "
          "latest_seq={} len={}",
          id_, source, requestID, req->seq, latest, len);
      return;
    }
    snapshot_.latestAppliedSnapshotRequestID = req->seq;
    req->applied = true;
    (req->headless ? snapshot_.preferredHeadlessSource : snapshot_.preferredBrowserSource) = req->target;

    const EventQueuePtr from = responder ? responder : req->target;
    snapshot_.visibleSnapshot = screenText;
    snapshot_.visibleSnapshotSource = source;
    snapshot_.visibleSnapshotResponder = from;
    snapshot_.visibleSnapshotCols = terminalCols_;
    version = ++snapshot_.visibleSnapshotVersion;
    if (req->purpose == kSnapshotPurposeInputBaseline) {
      round_.NoteInputBaseline(from, req->headless);
    }
    trustTyped = autoTrustWorkspaceLocked();

    std::optional<screen::TerminalInteraction> menu = activeTerminalMenuLocked();
    const bool composerReady =
        cards_.terminalMenuActive && !menu &&
        screen::StartupAgentComposerReady(screenText, ComposerSourceOf(source), agentKindLocked());
    const auto& pending = cards_.pendingTerminalInteraction;
    const bool newMenu = menu && (!pending || pending->Fingerprint != menu->Fingerprint ||
                                  pending->NotifyVersion != round_.NotifyVersion());
    const bool running = session_.Status == kStatusRunning;
    const bool toWaiting = m && !cards_.terminalMenuSelecting &&
                           (newMenu || (composerReady && (pending || running)) ||
                            (running && hasPendingCodexInteractionLocked(cards.get())));
    if (toWaiting) {
      stopRoundTimersLocked();
      waitingNotifyVersion =
          transitionStatusLocked("visible_snapshot", kStatusWaiting, StatusVersions::kStateAndNotify);
      if (menu) cards_.terminalMenuActive = true;
      if (composerReady && TrimUnicodeSpace(input_.LastInputText()) == "/model") startupComposerIdle_ = true;
      const std::string& card = cards_.startupPhase == cards::StartupCardPhase::kAgentStarting
                                    ? cards_.startupNotificationMessageID
                                    : cards_.lastNotifiedMessageID;
      notificationInteractionLocked(cards.get(), card);
      copy = copyForStoreLocked();
    }
  }
  log::Printf("visible snapshot updated session={} source={} request_id={} version={} len={} lines={} waiters={}",
              id_, source, requestID, version, len, screen::CountLogLines(screenText), 1);
  req->waiter->Close();
  if (trustTyped) {
    // The next step of the menu (or the agent behind it) is looked at soon.
    Go([self = shared_from_this()] {
      (void)self->requestFreshSnapshotFrom(kWorkspaceTrustSnapshotBudget, "", nullptr);
    });
  }
  if (copy) {
    (void)persist(*copy);  // errors ignored: the record in memory stays and the next write carries it
    notifyInteractionDetached(waitingNotifyVersion);
  }
}

}  // namespace kivo::session
