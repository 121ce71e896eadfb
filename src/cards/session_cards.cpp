#include "cards/session_cards.h"

#include <utility>

#include "cards/card_retry_policy.h"
#include "common/log.h"
#include "common/strings.h"

namespace kivo::cards {

void SessionCards::Freeze(std::string_view messageID) {
  const std::string id = TrimUnicodeSpace(messageID);
  if (id.empty()) return;
  // One per round for as long as the session runs: only the latest are kept.
  if (frozenNotificationMessages.insert(id).second) {
    frozenOrder.push_back(id);
    while (frozenOrder.size() > kFrozenCardsKept) {
      frozenNotificationMessages.erase(frozenOrder.front());
      frozenOrder.pop_front();
    }
  }
  // Auto refresh stays on: its loop ticks without a card until the round's
  // next card is bound to it.
  autoRefresh.Unbind(id);
}

bool SessionCards::Frozen(std::string_view messageID) const {
  const std::string id = TrimUnicodeSpace(messageID);
  return !id.empty() && frozenNotificationMessages.count(id) > 0;
}

std::chrono::nanoseconds SessionCards::NotReadyRetryDelay(int64_t notifyVersion,
                                                          std::chrono::steady_clock::time_point now,
                                                          const CardTiming& timing) {
  if (notifyRetryVersion != notifyVersion) {
    notifyRetryVersion = notifyVersion;
    notifyRetrySince = now;
  }
  return CardRetryPolicy(timing).NotReadyDelay(now - notifyRetrySince);
}

bool SessionCards::NoteNotReady(int64_t notifyVersion, CandidateReason reason) {
  if (notReadyLoggedVersion == notifyVersion && notReadyLoggedReason == reason) return false;
  notReadyLoggedVersion = notifyVersion;
  notReadyLoggedReason = reason;
  return true;
}

std::string SessionCards::StableContent(std::string_view sessionID, const std::string& messageID,
                                        const std::string& candidate, CardEngine* engine) const {
  std::string text = TrimUnicodeSpace(candidate);
  if (text.empty()) return text;
  const std::string id = TrimUnicodeSpace(messageID);
  const std::string& current = lastNotifiedMessageID;
  if (!id.empty() && !current.empty() && id != current) return text;
  if (current.empty() || !engine) return text;
  const std::string previous = TrimUnicodeSpace(lastNotifiedContent);
  if (engine->ShouldPreservePrevious(previous, text)) {
    log::Printf("lark notify shorter content suppressed session={} message={} previous_len={} candidate_len={}",
                sessionID, current, previous.size(), text.size());
    return previous;
  }
  return text;
}

void SessionCards::BeginAgentStart(const std::string& mentionOpenID) {
  for (const std::string* id : {&std::as_const(lastNotifiedMessageID), &startup.MessageID()}) {
    if (!id->empty()) Freeze(*id);
  }
  lastNotifiedMessageID.clear();
  lastNotifiedContent.clear();
  lastNotifiedRoundHash.clear();
  notificationUpdateNo = 0;
  notificationRunning = false;
  startup.BeginAgentStart(mentionOpenID);
}

bool SessionCards::ActiveStartupCard(std::string_view messageID) const {
  return startup.Active(messageID) && !Frozen(messageID);
}

}  // namespace kivo::cards
