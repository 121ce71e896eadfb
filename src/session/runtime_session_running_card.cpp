// The running card of a round that a chat message or a card button started,
// the fresh card that the next queued input begins with, the current card's
// running and waiting markers, and the disabled form of a card a new round
// superseded.

#include "cards/card_text.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timer.h"
#include "session/runtime_session.h"

namespace kivo::session {

using cards::kCardRunningText;

// The decision is made at once under mu_ in beginRunningCardWrite, and only the send takes a turn
// in cardWrites_. The callback borrows the local write by reference, so it has to run before this
// method returns. PostInputRunning is the variant that does not wait.
void RuntimeSession::NotifyInputRunningOnMessage(const std::string& messageID) {
  std::optional<RunningCardWrite> write = beginRunningCardWrite(messageID);
  if (write) (void)cardWrites_.Run([&] { writeRunningCard(*write); });
}

// The continuation does not depend on a card: it is started when no card is due, and also after a
// send that failed or was overtaken, since writeRunningCard reports neither. When a card is due,
// it starts only after that write has returned.
void RuntimeSession::PostInputRunning(std::function<void()> then) {
  std::optional<RunningCardWrite> write = beginRunningCardWrite("");
  if (!write) {
    if (then) Go(std::move(then));
    return;
  }
  // The queued callback outlives this call, so it owns the write and the continuation and holds a
  // strong reference to the session.
  cardWrites_.Post([self = shared_from_this(), write = std::move(*write), then = std::move(then)] {
    self->writeRunningCard(write);
    // Whatever follows may wait on the platform itself: not on the queue's thread.
    if (then) Go(then);
  });
}

// Decides whether a running card is due and reserves it in cards_, all in one hold of mu_. An
// empty result means there is nothing to send; otherwise the caller must pass the result to
// writeRunningCard, which reports the outcome back under the same version.
std::optional<RuntimeSession::RunningCardWrite> RuntimeSession::beginRunningCardWrite(const std::string& messageID) {
  const std::string anchor = TrimUnicodeSpace(messageID);
  RunningCardWrite write;
  // The source only labels the log lines. A messageID of blanks trims to empty and so counts as
  // "input", like no id at all.
  write.source = anchor.empty() ? "input" : "card_shortcut";
  write.manager = manager();
  if (!write.manager || !write.manager->NotificationsAvailable()) return std::nullopt;
  {
    MutexLock lk(mu_);
    if (closed_ || !session_.Live || !session_.NotifyOnWaiting || launch_.ComposerIdle()) return std::nullopt;
    // A chat ID made only of blanks counts as no chat.
    if (cards_.settings.requireLarkChat && TrimUnicodeSpace(session_.LarkChatID).empty()) return std::nullopt;
    const cards::SessionCards::RunningStart start = cards_.BeginRunningCard(anchor);
    // A frozen anchor is only logged here; start.create below still decides whether a card is
    // sent.
    if (start.anchorFrozen) {
      log::Printf("lark card write skipped source={} action=running_anchor session={} message={} reason=frozen_message",
                  write.source, id_, anchor);
    }
    if (!start.create) {
      // An existing card is never switched to running here: the round's
      // waiting card updates it.
      if (start.existingIdle) {
        log::Printf("lark card write skipped source={} action=running_patch session={} message={} reason=existing_card",
                    write.source, id_, cards_.current.MessageID());
      }
      return std::nullopt;
    }
    // Kept with the write because the send happens later and without the lock: the version is how
    // writeRunningCard tells whether the card has moved on.
    write.version = start.patchVersion;
    // No current card: a new one.
    write.card = markerCardLocked(cards::CurrentCardMarker(cards_, kCardRunningText, write.version));
    // Set after markerCardLocked, whose result replaces the whole card.
    write.card.Running = true;
    write.card.Placeholder = true;
  }
  const WaitingNotification& card = write.card;
  log::Printf(
      "lark card write queued source={} action=running_create session={} message={} running={} placeholder={} "
      "update_no={} content_len={}",
      write.source, id_, card.MessageID, card.Running, true, card.UpdateNo, card.Content.size());
  return write;
}

// Takes mu_ twice, before and after the send, and never during it. The card's state can therefore
// change while the platform is being asked, which is why both outcomes are recorded with the
// version of this write.
void RuntimeSession::writeRunningCard(const RunningCardWrite& write) {
  const WaitingNotification& card = write.card;
  {
    MutexLock lk(mu_);
    // Checked when the write's turn comes, not when it was queued, so that a card overtaken in the
    // meantime is not sent with old content.
    if (cards_.current.PatchOvertaken(write.version)) {
      log::Printf("running notification send skipped session={} message={} reason=stale_patch", id_,
                  card.MessageID);
      return;
    }
  }
  Result<WaitingNotificationResult> sent = HandOverWaitingCard(card);
  if (!sent.ok()) {
    log::Printf("running notification send failed session={} message={}: {}", id_, card.MessageID,
                sent.error().message());
    MutexLock lk(mu_);
    cards_.RunningCardFailed(write.version);
    return;
  }
  {
    MutexLock lk(mu_);
    cards_.RunningCardSent(write.version, sent->MessageID);
  }
  // Reached only after a successful send, so a failed or skipped card never becomes the latest one
  // in the registry.
  if (auto registry = write.manager->CardMessageRegistry()) registry->RememberLatest(id_);
}

void RuntimeSession::NotifyInputRunning() { NotifyInputRunningOnMessage(""); }

// BeginRoundCard must come first, because beginRunningCardWrite then decides from the state it
// leaves. The inner scope releases mu_ before that call, which locks it again.
void RuntimeSession::CreateNewRunningNotification(const std::string& mentionOpenID, const std::string& inputMessageID) {
  {
    MutexLock lk(mu_);
    cards_.BeginRoundCard(mentionOpenID, inputMessageID);
  }
  NotifyInputRunningOnMessage("");
}

// The manager's parts are fetched before mu_ is taken, the marker is chosen and its card built
// under it, and the send follows after its release.
void RuntimeSession::UpdateCurrentNotificationRunning(bool running) {
  auto m = manager();
  auto cards = m ? m->Cards() : nullptr;
  auto notifier = m ? m->Notifier() : nullptr;
  std::optional<WaitingNotification> card;
  {
    MutexLock lk(mu_);
    if (closed_) return;
    // A card that already shows the state needs no marker.
    if (cards_.current.Running() == running) return;
    // Two separate facts: whether there is a notifier at all, and whether it can mark a card as
    // running. Without a notifier both are false.
    const cards::MarkerNotifier caps{notifier != nullptr, notifier != nullptr && notifier->MarksRunning()};
    const std::optional<cards::CardMarker> marker =
        running ? cards::MarkRunning(cards_, waitingViewLocked(cards.get(), ViewMenu::kNone), cards.get(), caps)
                : cards::MarkWaiting(cards_, caps);
    if (marker) card = markerCardLocked(*marker);
  }
  // No marker from MarkRunning or MarkWaiting means nothing is sent.
  if (card) UpdateNotificationRunning(running, *card);
}

void RuntimeSession::UpdateNotificationRunning(bool running, const WaitingNotification& n) {
  auto m = manager();
  auto notifier = m ? m->Notifier() : nullptr;
  // Tested before queueing, so a notifier without running markers takes no turn in cardWrites_.
  if (!notifier || !notifier->MarksRunning()) return;
  // A marker dropped with the queue at shutdown is owed to no one.
  (void)cardWrites_.Run([&] { sendNotificationRunningMarker(*notifier, running, n); });
}

void RuntimeSession::sendNotificationRunningMarker(WaitingNotifier& notifier, bool running,
                                                   const WaitingNotification& n) {
  {
    MutexLock lk(mu_);
    // The marker was built before its turn in the queue, so its message and version are compared
    // with the current cards again. Only kDue goes on to the send; the other three results log
    // their reason and return.
    switch (cards::MarkerStillDue(cards_, n.MessageID, n.NotificationVersion)) {
      case cards::MarkerDue::kDue:
        break;
      case cards::MarkerDue::kFrozen:
        log::Printf(
            "waiting notification running marker skipped session={} message={} running={} reason=frozen_message", id_,
            n.MessageID, running);
        return;
      case cards::MarkerDue::kStaleMessage:
        log::Printf(
            "waiting notification running marker skipped session={} message={} current_message={} running={} "
            "reason=stale_message",
            id_, n.MessageID, cards_.current.MessageID(), running);
        return;
      case cards::MarkerDue::kStalePatch:
        log::Printf(
            "waiting notification running marker skipped session={} message={} current_patch_version={} "
            "note_patch_version={} running={} reason=stale_patch",
            id_, n.MessageID, cards_.current.PatchVersion(), n.NotificationVersion, running);
        return;
    }
  }
  if (Error err = HandOverRunningMarker(notifier, running, n)) {
    log::Printf("waiting notification running marker failed session={} message={} running={}: {}", id_, n.MessageID,
                running, err.message());
    // Only a failed running marker is reported back to cards_; a failed waiting marker is just
    // logged.
    if (running) {
      MutexLock lk(mu_);
      cards::RunningMarkerFailed(cards_, n.MessageID, n.NotificationVersion);
    }
    return;
  }
  log::Printf("waiting notification running marker updated session={} message={} running={}", id_, n.MessageID,
              running);
}

void RuntimeSession::UpdateDisabledNotification(const WaitingNotification& n) {
  auto m = manager();
  if (!m || !m->NotificationsAvailable()) return;
  // Works on a copy, so the caller's card keeps its flags. Without a message id there is no card
  // to update, and the method stops.
  WaitingNotification card = n;
  card.MessageID = TrimUnicodeSpace(card.MessageID);
  if (card.MessageID.empty()) return;
  card.Running = false;
  card.Disabled = true;
  card.AutoRefreshEnabled = false;
  card.AutoSummaryEnabled = false;
  card.SuppressUpdateTip = true;
  // Dropped at shutdown: the card keeps its controls, as a card never disabled does.
  (void)cardWrites_.Run([&] {
    {
      MutexLock lk(mu_);
      // Only a superseded card is disabled; a current one keeps its controls.
      if (!cards_.Frozen(card.MessageID)) return;
    }
    // Sent after the inner scope has released mu_, so a slow platform does not hold up the
    // session.
    auto sent = HandOverWaitingCard(card);
    if (sent.ok()) {
      log::Printf("disabled notification updated session={} message={}", id_, card.MessageID);
    } else {
      log::Printf("disabled notification update failed session={} message={}: {}", id_, card.MessageID,
                  sent.error().message());
    }
  });
}

}  // namespace kivo::session
