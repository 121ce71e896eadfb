/*
 * Builds marker records for the current card from the session's card state. MarkRunning and
 * MarkWaiting check first whether a marker can go out, then take a patch version from the card
 * state, and last copy the card's values into the record. Nothing is sent here: MarkerStillDue
 * compares a record's message id and version with the state as it is later, and
 * RunningMarkerFailed reports a failed one back.
 */
#include "cards/card_markers.h"

#include "common/log.h"
#include "common/session_mode.h"
#include "common/strings.h"

namespace kivo::cards {

CardMarker CurrentCardMarker(const SessionCards& cards, std::string content, int64_t patchVersion) {
  CardMarker m;
  m.content = std::move(content);
  m.messageID = cards.current.MessageID();
  m.updateNo = cards.current.UpdateNo();
  m.patchVersion = patchVersion;
  m.autoRefresh = cards.autoRefresh.Enabled();
  m.placeholder = cards.current.Placeholder();
  m.agentContext = cards.menu.LastAgentContext();
  return m;
}

std::optional<CardMarker> MarkRunning(SessionCards& cards, const WaitingView& view, CardEngine* engine,
                                      MarkerNotifier notifier) {
  std::string text = TrimUnicodeSpace(cards.current.Content());
  // In agent mode the reply is not read from the screen, so a card without text ends at the
  // no_content exit below.
  if (text.empty() && view.mode != SessionMode::kAgent) {
    text = TrimUnicodeSpace(CurrentReplyText(engine, view.Round(), view.hookMessage, view.mode, view.agentKind));
  }
  if (!notifier.present) {
    log::Printf("waiting notification running marker skipped session={} reason=no_notifier", view.sessionID);
    return std::nullopt;
  }
  if (cards.settings.requireLarkChat && TrimUnicodeSpace(view.chatID).empty()) {
    log::Printf("waiting notification running marker skipped session={} reason=waiting_for_lark_chat",
                view.sessionID);
    return std::nullopt;
  }
  if (!cards.current.HasCard()) {
    log::Printf("waiting notification running marker skipped session={} reason=no_message_id", view.sessionID);
    return std::nullopt;
  }
  if (text.empty()) {
    log::Printf("waiting notification running marker skipped session={} message={} reason=no_content",
                view.sessionID, cards.current.MessageID());
    return std::nullopt;
  }
  if (!notifier.marksRunning) {
    log::Printf("waiting notification running marker skipped session={} message={} reason=notifier_unsupported",
                view.sessionID, cards.current.MessageID());
    return std::nullopt;
  }
  // Taken only once every check has passed, so a skipped marker uses up no version.
  const int64_t version = cards.current.TakeRunningMarkerVersion(text);
  CardMarker marker = CurrentCardMarker(cards, text, version);
  marker.running = true;
  return marker;
}

std::optional<CardMarker> MarkWaiting(SessionCards& cards, MarkerNotifier notifier) {
  if (!notifier.present || !cards.current.HasCard() || cards.current.Content().empty() || !notifier.marksRunning) {
    return std::nullopt;
  }
  // The false records the card as no longer running, matching the marker, whose running flag keeps
  // its default.
  const int64_t version = cards.current.TakePatchVersionShowing(false);
  CardMarker marker = CurrentCardMarker(cards, cards.current.Content(), version);
  marker.interaction = cards.menu.Pending();
  return marker;
}

MarkerDue MarkerStillDue(const SessionCards& cards, std::string_view messageID, int64_t patchVersion) {
  // Asked first, so a frozen card is reported as frozen even when another card has become current.
  if (cards.Frozen(messageID)) return MarkerDue::kFrozen;
  // With no current card there is nothing to differ from, so the id alone does not make the marker
  // stale.
  if (cards.current.HasCard() && cards.current.MessageID() != messageID) {
    return MarkerDue::kStaleMessage;
  }
  // A version of zero or less skips this comparison: such a marker has no place in the order of
  // updates.
  if (patchVersion > 0 && cards.current.PatchOvertaken(patchVersion)) return MarkerDue::kStalePatch;
  return MarkerDue::kDue;
}

void RunningMarkerFailed(SessionCards& cards, std::string_view messageID, int64_t patchVersion) {
  cards.current.RunningMarkerFailed(messageID, patchVersion);
}

}  // namespace kivo::cards
