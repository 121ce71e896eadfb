#pragma once
// A card's origin as its records carry it: taken from the record that created
// the card, and put back into each later record of the same card.

#include "cards/card_origins.h"
#include "session/waiting_notifier.h"

namespace kivo::session {

cards::CardOrigin CardOriginOf(const WaitingNotification& n);

// The record takes the card's origin: where the card was posted and whom it
// mentions as the card was created, its completion once it completed, and the
// tip once it went out.
void ApplyCardOrigin(WaitingNotification& n, const cards::CardOrigin& origin);

// A record of an existing card, completed before it goes out: with the
// card's kept origin, or, for a card origins holds none of, marked as
// forgotten.
void CompleteCardRecord(const cards::CardOrigins& origins, WaitingNotification& n);

// After record n went out as sent says: a new card's origin is kept, a kept
// card keeps its completion and the tip the notifier reports.
void KeepCardOrigin(cards::CardOrigins& origins, const WaitingNotification& n, const WaitingNotificationResult& sent);

}  // namespace kivo::session
