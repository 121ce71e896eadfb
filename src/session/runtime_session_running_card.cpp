// The running card of a round that a chat message or a card button started,
// and the fresh card that the next queued input begins with.

#include "common/log.h"
#include "common/strings.h"
#include "session/card_text.h"
#include "session/runtime_session.h"

namespace kivo::session {

void RuntimeSession::NotifyInputRunningOnMessage(const std::string& messageID) {
  const std::string anchor = TrimUnicodeSpace(messageID);
  const char* source = anchor.empty() ? "input" : "card_shortcut";
  auto m = manager();
  if (!m || !m->NotificationsAvailable()) return;
  WaitingNotification card;
  int64_t version = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || !session_.Live || !session_.NotifyOnWaiting || startupComposerIdle_) return;
    if (cards_.requireLarkChat && TrimUnicodeSpace(session_.LarkChatID).empty()) return;
    std::string given = anchor;
    if (!given.empty() && cards_.Frozen(given)) {
      log::Printf("lark card write skipped source={} action=running_anchor session={} message={} reason=frozen_message",
                  source, id_, given);
      given.clear();
    }
    if (cards_.Frozen(cards_.lastNotifiedMessageID)) cards_.lastNotifiedMessageID.clear();
    if (!given.empty()) cards_.lastNotifiedMessageID = given;
    if (!cards_.lastNotifiedMessageID.empty()) {
      // An existing card is never switched to running here: the round's
      // waiting card updates it.
      if (!cards_.notificationRunning) {
        log::Printf("lark card write skipped source={} action=running_patch session={} message={} reason=existing_card",
                    source, id_, cards_.lastNotifiedMessageID);
      }
      return;
    }
    version = ++cards_.notificationPatchVersion;
    card = currentCardMarkerLocked(kCardRunningText, version);  // no current card: a new one
    card.Running = true;
    cards_.notificationRunning = true;
  }
  log::Printf(
      "lark card write queued source={} action=running_create session={} message={} running={} placeholder={} "
      "update_no={} content_len={}",
      source, id_, card.MessageID, card.Running, true, card.UpdateNo, card.Content.size());

  Result<WaitingNotificationResult> sent = Error();
  {
    std::lock_guard<std::mutex> send(notificationPatchMu_);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (cards_.notificationPatchVersion != version) {
        log::Printf("running notification send skipped session={} message={} reason=stale_patch", id_,
                    card.MessageID);
        return;
      }
    }
    sent = NotifyWaitingWithRetry(card);
  }
  if (!sent.ok()) {
    log::Printf("running notification send failed session={} message={}: {}", id_, card.MessageID,
                sent.error().message());
    std::lock_guard<std::mutex> lk(mu_);
    if (cards_.notificationPatchVersion == version && cards_.lastNotifiedMessageID.empty()) {
      cards_.notificationRunning = false;
      cards_.lastNotifiedContent.clear();
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (cards_.notificationPatchVersion == version) {
      if (!sent->MessageID.empty()) {
        cards_.lastNotifiedMessageID = sent->MessageID;
        if (cards_.autoRefreshEnabled && !TrimUnicodeSpace(sent->MessageID).empty()) {
          cards_.autoRefreshMessageID = sent->MessageID;
        }
      }
      cards_.lastNotifiedContent = kCardRunningText;
      cards_.notificationRunning = true;
    }
  }
  if (auto registry = m->CardMessageRegistry()) registry->RememberLatest(id_);
}

void RuntimeSession::NotifyInputRunning() { NotifyInputRunningOnMessage(""); }

void RuntimeSession::CreateNewRunningNotification(const std::string& mentionOpenID, const std::string& inputMessageID) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!cards_.lastNotifiedMessageID.empty()) cards_.Freeze(cards_.lastNotifiedMessageID);
    ++cards_.notificationPatchVersion;
    cards_.lastNotifiedMessageID.clear();
    cards_.lastNotifiedContent.clear();
    cards_.lastNotifiedRoundHash.clear();
    cards_.autoRefreshMessageID.clear();
    cards_.notificationUpdateNo = 0;
    cards_.notificationRunning = false;
    cards_.notificationMentionOpenID = TrimUnicodeSpace(mentionOpenID);
    cards_.notificationInputMessageID = TrimUnicodeSpace(inputMessageID);
  }
  NotifyInputRunningOnMessage("");
}

}  // namespace kivo::session
