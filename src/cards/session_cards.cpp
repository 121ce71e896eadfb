#include "cards/session_cards.h"

#include <utility>

#include "cards/card_text.h"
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

void SessionCards::BeginRoundCard(std::string_view mentionOpenID, std::string_view inputMessageID) {
  if (!lastNotifiedMessageID.empty()) Freeze(lastNotifiedMessageID);
  ++notificationPatchVersion;
  lastNotifiedMessageID.clear();
  lastNotifiedContent.clear();
  lastNotifiedRoundHash.clear();
  autoRefresh.Clear();
  notificationUpdateNo = 0;
  notificationRunning = false;
  notificationMentionOpenID = TrimUnicodeSpace(mentionOpenID);
  notificationInputMessageID = TrimUnicodeSpace(inputMessageID);
}

SessionCards::RunningStart SessionCards::BeginRunningCard(std::string_view anchor) {
  RunningStart out;
  std::string given(anchor);
  if (!given.empty() && Frozen(given)) {
    out.anchorFrozen = true;
    given.clear();
  }
  if (Frozen(lastNotifiedMessageID)) lastNotifiedMessageID.clear();
  if (!given.empty()) lastNotifiedMessageID = given;
  if (!lastNotifiedMessageID.empty()) {
    out.existingIdle = !notificationRunning;
    return out;
  }
  out.create = true;
  out.patchVersion = ++notificationPatchVersion;
  notificationRunning = true;
  return out;
}

void SessionCards::RunningCardSent(int64_t patchVersion, const std::string& messageID) {
  if (notificationPatchVersion != patchVersion) return;
  if (!messageID.empty()) {
    lastNotifiedMessageID = messageID;
    autoRefresh.Bind(messageID);
  }
  lastNotifiedContent = kCardRunningText;
  notificationRunning = true;
}

void SessionCards::RunningCardFailed(int64_t patchVersion) {
  if (notificationPatchVersion != patchVersion || !lastNotifiedMessageID.empty()) return;
  notificationRunning = false;
  lastNotifiedContent.clear();
}

}  // namespace kivo::cards
