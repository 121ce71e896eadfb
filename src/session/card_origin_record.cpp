/*
 * Copies origin fields between a card's records and the store of origins, keyed by message id.
 * CompleteCardRecord fills a record before it is sent, and KeepCardOrigin stores the outcome
 * afterwards. An empty message id in the record means the card is new.
 */
#include "session/card_origin_record.h"

#include <utility>

namespace kivo::session {

cards::CardOrigin CardOriginOf(const WaitingNotification& n) {
  return {.InputMessageID = n.InputMessageID,
          .BotInput = n.BotInput,
          .TopicRootID = n.TopicRootID,
          .MentionOpenID = n.MentionOpenID,
          .Completed = n.Completed,
          .CompletionTipSent = n.CompletionTipSent};
}

void ApplyCardOrigin(WaitingNotification& n, const cards::CardOrigin& origin) {
  n.InputMessageID = origin.InputMessageID;
  n.BotInput = origin.BotInput;
  n.TopicRootID = origin.TopicRootID;
  n.MentionOpenID = origin.MentionOpenID;
  n.CompletionTipSent = origin.CompletionTipSent;
  // Completion is only ever added: a record that is already completed stays so even when the kept
  // origin is not.
  n.Completed = n.Completed || origin.Completed;
}

void CompleteCardRecord(const cards::CardOrigins& origins, WaitingNotification& n) {
  if (n.MessageID.empty()) return;
  if (const cards::CardOrigin* origin = origins.Find(n.MessageID)) {
    ApplyCardOrigin(n, *origin);
  } else {
    n.OriginForgotten = true;
  }
}

void KeepCardOrigin(cards::CardOrigins& origins, const WaitingNotification& n, const WaitingNotificationResult& sent) {
  if (!n.MessageID.empty()) {
    origins.NoteSent(n.MessageID, n.Completed, sent.CompletionTipSent);
    return;
  }
  cards::CardOrigin origin = CardOriginOf(n);
  origin.CompletionTipSent = origin.CompletionTipSent || sent.CompletionTipSent;
  // The record of a new card has no message id yet, so the key comes from the send result.
  origins.Keep(sent.MessageID, std::move(origin));
}

}  // namespace kivo::session
