// The current card's running and waiting looks without new text, the last
// update of a card that a new round superseded, and the checks that keep a
// card write from reaching a frozen card or overwriting a newer update.

#include "common/log.h"
#include "common/strings.h"
#include "session/card_text.h"
#include "session/runtime_session.h"

namespace kivo::session {

// Needs mu_ held. It only prepares the card: the caller sends it once the lock is released. The
// skips return before the patch version and the running flag are changed here, so a skipped marker
// does not make an earlier one stale.
std::optional<WaitingNotification> RuntimeSession::markNotificationRunningLocked(cards::CardEngine* engine,
                                                                               WaitingNotifier* notifier) {
  std::string text = TrimUnicodeSpace(cards_.lastNotifiedContent);
  // Outside agent mode the current content stands in when no text was sent yet. In agent mode
  // there is no such fallback, and an empty text ends as no_content below.
  if (text.empty() && TrimUnicodeSpace(session_.LastMode) != kModeAgent) {
    text = TrimUnicodeSpace(currentNotifyContentLocked(engine));
  }
  if (notifier == nullptr) {
    log::Printf("waiting notification running marker skipped session={} reason=no_notifier", id_);
    return std::nullopt;
  }
  if (cards_.requireLarkChat && TrimUnicodeSpace(session_.LarkChatID).empty()) {
    log::Printf("waiting notification running marker skipped session={} reason=waiting_for_lark_chat", id_);
    return std::nullopt;
  }
  if (cards_.lastNotifiedMessageID.empty()) {
    log::Printf("waiting notification running marker skipped session={} reason=no_message_id", id_);
    return std::nullopt;
  }
  if (text.empty()) {
    log::Printf("waiting notification running marker skipped session={} message={} reason=no_content", id_,
                cards_.lastNotifiedMessageID);
    return std::nullopt;
  }
  if (notifier == nullptr || !notifier->MarksRunning()) {
    log::Printf("waiting notification running marker skipped session={} message={} reason=notifier_unsupported", id_,
                cards_.lastNotifiedMessageID);
    return std::nullopt;
  }
  // Raising the version outdates markers prepared earlier: if it goes from 4 to 5, a marker
  // carrying 4 that has yet to pass the check in sendNotificationRunningMarker is dropped there as
  // stale_patch.
  const int64_t version = ++cards_.notificationPatchVersion;
  cards_.lastNotifiedContent = text;
  cards_.notificationRunning = true;
  WaitingNotification card = currentCardMarkerLocked(text, version);
  card.Running = true;
  return card;
}

// Counterpart of the running marker, also called with mu_ held. It reuses the last sent text and
// has no fallback, so a card without recorded text gets no waiting marker.
std::optional<WaitingNotification> RuntimeSession::markNotificationWaitingLocked(WaitingNotifier* notifier) {
  if (notifier == nullptr || cards_.lastNotifiedMessageID.empty() || cards_.lastNotifiedContent.empty() ||
      !notifier->MarksRunning()) {
    return std::nullopt;
  }
  const int64_t version = ++cards_.notificationPatchVersion;
  cards_.notificationRunning = false;
  WaitingNotification card = currentCardMarkerLocked(cards_.lastNotifiedContent, version);
  // The waiting look carries the pending interaction, which the running look does not set here.
  card.Interaction = cards_.pendingTerminalInteraction;
  return card;
}

// The flag and version change under mu_ before anything is sent. Sending has to wait until the
// lock is released, because sendNotificationRunningMarker takes the same non-recursive mutex.
void RuntimeSession::UpdateCurrentNotificationRunning(bool running) {
  auto m = manager();
  auto cards = m ? m->Cards() : nullptr;
  auto notifier = m ? m->Notifier() : nullptr;
  std::optional<WaitingNotification> card;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    // A card that already shows the state needs no marker.
    if (cards_.notificationRunning == running) return;
    card = running ? markNotificationRunningLocked(cards.get(), notifier.get())
                   : markNotificationWaitingLocked(notifier.get());
  }
  if (card) UpdateNotificationRunning(running, *card);
}

void RuntimeSession::UpdateNotificationRunning(bool running, const WaitingNotification& n) {
  auto m = manager();
  auto notifier = m ? m->Notifier() : nullptr;
  if (!notifier || !notifier->MarksRunning()) return;
  // Held through the whole send, retries included, so card writes go out one at a time. It is
  // taken before mu_; the opposite order elsewhere could deadlock.
  std::lock_guard<std::mutex> send(notificationPatchMu_);
  sendNotificationRunningMarker(*notifier, running, n);
}

void RuntimeSession::sendNotificationRunningMarker(WaitingNotifier& notifier, bool running,
                                                   const WaitingNotification& n) {
  {
    // Checked only after the patch lock is held, since the card may have been frozen, replaced or
    // patched again during the wait. mu_ is released before the notifier is called.
    std::lock_guard<std::mutex> lk(mu_);
    if (cards_.Frozen(n.MessageID)) {
      log::Printf("waiting notification running marker skipped session={} message={} running={} reason=frozen_message",
                  id_, n.MessageID, running);
      return;
    }
    if (!cards_.lastNotifiedMessageID.empty() && cards_.lastNotifiedMessageID != n.MessageID) {
      log::Printf(
          "waiting notification running marker skipped session={} message={} current_message={} running={} "
          "reason=stale_message",
          id_, n.MessageID, cards_.lastNotifiedMessageID, running);
      return;
    }
    // A version of 0 skips this comparison, so an unversioned marker is held back only by the two
    // checks above.
    if (n.NotificationVersion > 0 && n.NotificationVersion != cards_.notificationPatchVersion) {
      log::Printf(
          "waiting notification running marker skipped session={} message={} current_patch_version={} "
          "note_patch_version={} running={} reason=stale_patch",
          id_, n.MessageID, cards_.notificationPatchVersion, n.NotificationVersion, running);
      return;
    }
  }
  if (Error err = UpdateWaitingRunningWithRetry(notifier, running, n)) {
    log::Printf("waiting notification running marker failed session={} message={} running={}: {}", id_, n.MessageID,
                running, err.message());
    // A failed running marker takes the flag back, so a later request to show running is not
    // mistaken for already done. That holds only while card and version still match: if marker 5
    // fails after version 6 was issued, the flag belongs to 6 and stays.
    if (running) {
      std::lock_guard<std::mutex> lk(mu_);
      if (cards_.lastNotifiedMessageID == n.MessageID && cards_.notificationPatchVersion == n.NotificationVersion) {
        cards_.notificationRunning = false;
      }
    }
    return;
  }
  log::Printf("waiting notification running marker updated session={} message={} running={}", id_, n.MessageID,
              running);
}

// Sends the final look of a superseded card, working on a copy with the running state and the
// automatic features switched off. An ID that is blank after trimming ends it without a send.
void RuntimeSession::UpdateDisabledNotification(const WaitingNotification& n) {
  auto m = manager();
  if (!m || !m->NotificationsAvailable()) return;
  WaitingNotification card = n;
  card.MessageID = TrimUnicodeSpace(card.MessageID);
  if (card.MessageID.empty()) return;
  card.Running = false;
  card.Disabled = true;
  card.AutoRefreshEnabled = false;
  card.AutoSummaryEnabled = false;
  card.SuppressUpdateTip = true;
  std::lock_guard<std::mutex> send(notificationPatchMu_);
  {
    // The reverse of the marker's test: here the card must be frozen. It is asked under the patch
    // lock, so no marker sent through UpdateNotificationRunning can be in flight between this
    // answer and the send.
    std::lock_guard<std::mutex> lk(mu_);
    // Only a superseded card is disabled; a current one keeps its controls.
    if (!cards_.Frozen(card.MessageID)) return;
  }
  auto sent = NotifyWaitingWithRetry(card);
  if (sent.ok()) {
    log::Printf("disabled notification updated session={} message={}", id_, card.MessageID);
  } else {
    log::Printf("disabled notification update failed session={} message={}: {}", id_, card.MessageID,
                sent.error().message());
  }
}

}  // namespace kivo::session
