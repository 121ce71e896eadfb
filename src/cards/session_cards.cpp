/*
 * Carries a session from one card to the next by changing several parts in step. A replaced card
 * is frozen, which also unbinds auto refresh from it, before the current card starts afresh; auto
 * refresh is bound again once a send or patch has been accepted by the current card.
 */
#include "cards/session_cards.h"

#include "common/log.h"
#include "common/strings.h"

namespace kivo::cards {

void SessionCards::Freeze(std::string_view messageID) {
  const std::string id = TrimUnicodeSpace(messageID);
  if (id.empty()) return;
  frozen.Freeze(id);
  // Auto refresh stays on: its loop ticks without a card until the round's
  // next card is bound to it.
  autoRefresh.Unbind(id);
}

std::string SessionCards::StableContent(std::string_view sessionID, const std::string& messageID,
                                        const std::string& candidate, CardEngine* engine) const {
  std::string text = TrimUnicodeSpace(candidate);
  // An empty candidate goes back as it is: the previous text is not put in its place.
  if (text.empty()) return text;
  const std::string id = TrimUnicodeSpace(messageID);
  const std::string& shown = current.MessageID();
  // Only the current card's text is known here. With "m2" shown, a candidate for "m1" passes
  // unchanged, while a blank id is compared as if it were for "m2".
  if (!id.empty() && !shown.empty() && id != shown) return text;
  if (shown.empty() || !engine) return text;
  const std::string previous = TrimUnicodeSpace(current.Content());
  if (engine->ShouldPreservePrevious(previous, text)) {
    log::Printf("lark notify shorter content suppressed session={} message={} previous_len={} candidate_len={}",
                sessionID, shown, previous.size(), text.size());
    return previous;
  }
  return text;
}

bool SessionCards::TakesActions(std::string_view messageID) const {
  const std::string id = TrimUnicodeSpace(messageID);
  if (id.empty()) return true;
  if (Frozen(id)) return false;
  const std::string shown = TrimUnicodeSpace(current.MessageID());
  // With "m2" current, "m1" is refused even if it was never frozen; with no current card, an id
  // that is not frozen is accepted.
  return shown.empty() || shown == id;
}

void SessionCards::BeginAgentStart(const std::string& mentionOpenID) {
  // Both ids are read and frozen first, because the BeginAgentStart calls below start those parts
  // afresh.
  for (const std::string* id : {&current.MessageID(), &startup.MessageID()}) {
    if (!id->empty()) Freeze(*id);
  }
  current.BeginAgentStart();
  // The new agent answers none of the rounds the old one still owed.
  overtaken.Clear();
  startup.BeginAgentStart(mentionOpenID);
}

bool SessionCards::ActiveStartupCard(std::string_view messageID) const {
  return startup.Active(messageID) && !Frozen(messageID);
}

void SessionCards::BeginRoundCard(std::string_view mentionOpenID, std::string_view inputMessageID) {
  if (current.HasCard()) Freeze(current.MessageID());
  current.BeginRound(mentionOpenID, inputMessageID);
  autoRefresh.Clear();
}

SessionCards::RunningStart SessionCards::BeginRunningCard(std::string_view anchor) {
  const bool anchorFrozen = !anchor.empty() && Frozen(anchor);
  return current.BeginRunning(anchor, anchorFrozen, Frozen(current.MessageID()));
}

void SessionCards::RunningCardSent(int64_t patchVersion, const std::string& messageID) {
  // The current card records the send even when messageID is blank; only the binding is skipped
  // then.
  if (current.RunningCardSent(patchVersion, messageID) && !messageID.empty()) autoRefresh.Bind(messageID);
}

bool SessionCards::CardPatched(const CardWrite& write) {
  // A refused write leaves auto refresh bound as it was, so a late answer cannot pull it back to
  // an older card.
  if (!current.Patched(write)) return false;
  autoRefresh.Bind(TrimUnicodeSpace(write.messageID));
  return true;
}

bool SessionCards::WaitingCardSent(const CardWrite& write, bool roundWaiting, bool sameRound) {
  if (!current.WaitingCardSent(write, roundWaiting, sameRound)) return false;
  if (!write.messageID.empty()) autoRefresh.Bind(write.messageID);
  return true;
}

}  // namespace kivo::cards
