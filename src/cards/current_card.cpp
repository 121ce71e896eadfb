/*
 * Holds the state of the one card a round writes to and decides which write results may change it.
 * A write takes its version by raising patchVersion_, and its answer is later checked against the
 * latest value, so a stale answer is normally discarded. An accepted write is copied in by take(),
 * while drop() empties the card's state when a round or an agent start leaves none current.
 */
#include "cards/current_card.h"

#include <utility>

#include "cards/card_text.h"
#include "common/strings.h"

namespace kivo::cards {

void CurrentCard::ReplyTo(std::string_view inputMessageID) { inputMessageID_ = TrimUnicodeSpace(inputMessageID); }

void CurrentCard::Mention(std::string_view openID) { mentionOpenID_ = TrimUnicodeSpace(openID); }

void CurrentCard::BeginAgentStart() { drop(); }

void CurrentCard::BeginRound(std::string_view mentionOpenID, std::string_view inputMessageID) {
  ++patchVersion_;
  drop();
  Mention(mentionOpenID);
  ReplyTo(inputMessageID);
}

void CurrentCard::RoundSubmitted(bool windowStays, std::string_view previousInput, bool keepCard) {
  // The window stays with its earliest input: if B is submitted while A is answered, A is stored,
  // and a later C still finds A here rather than taking previousInput B.
  std::string window = TrimUnicodeSpace(windowInput_);
  if (window.empty()) window = TrimUnicodeSpace(previousInput);
  windowInput_ = windowStays ? std::move(window) : std::string();
  if (keepCard) {
    // The kept card still shows the round before, so its hash must not make this round's first
    // text look already sent.
    roundHash_.clear();
  } else {
    ++patchVersion_;
    drop();
  }
  suppressRunningMarker_ = false;
}

int64_t CurrentCard::TakePatchVersion() { return ++patchVersion_; }

int64_t CurrentCard::TakePatchVersionShowing(bool running) {
  running_ = running;
  return ++patchVersion_;
}

int64_t CurrentCard::TakeRunningMarkerVersion(std::string text) {
  content_ = std::move(text);
  return TakePatchVersionShowing(true);
}

void CurrentCard::RunningMarkerFailed(std::string_view messageID, int64_t patchVersion) {
  if (messageID_ == messageID && patchVersion_ == patchVersion) running_ = false;
}

RunningStart CurrentCard::BeginRunning(std::string_view anchor, bool anchorFrozen, bool currentFrozen) {
  RunningStart out;
  out.anchorFrozen = anchorFrozen;
  // Forgetting the frozen card comes first, so that an unfrozen anchor can take its place; a new
  // card is created only when neither leaves an id.
  if (currentFrozen) messageID_.clear();
  if (!anchorFrozen && !anchor.empty()) messageID_ = std::string(anchor);
  if (!messageID_.empty()) {
    out.existingIdle = !running_;
    return out;
  }
  out.create = true;
  out.patchVersion = TakePatchVersionShowing(true);
  return out;
}

bool CurrentCard::RunningCardSent(int64_t patchVersion, const std::string& messageID) {
  if (PatchOvertaken(patchVersion)) return false;
  if (!messageID.empty()) messageID_ = messageID;
  content_ = kCardRunningText;
  placeholder_ = true;
  running_ = true;
  return true;
}

void CurrentCard::RunningCardFailed(int64_t patchVersion) {
  if (PatchOvertaken(patchVersion) || HasCard()) return;
  running_ = false;
  content_.clear();
  placeholder_ = false;
}

bool CurrentCard::Patched(const CardWrite& write) {
  if (PatchOvertaken(write.patchVersion)) return false;
  take(write);
  roundHash_ = write.hash;
  if (write.updated) updateNo_ = write.updateNo;
  return true;
}

bool CurrentCard::WaitingCardSent(const CardWrite& write, bool roundWaiting, bool sameRound) {
  // Patched changes nothing when it returns false, so the fallback below still sees the state the
  // newer write left.
  if (roundWaiting && Patched(write)) return true;
  // A newer round state overtook the send, but the card it created is the
  // only one the round has: it becomes the current card.
  if (write.messageID.empty() || write.updated || !sameRound || HasCard()) return false;
  // Unlike in Patched, roundHash_ is left alone: this text was overtaken and must not count as the
  // round's latest.
  take(write);
  updateNo_ = write.updateNo;
  return true;
}

void CurrentCard::AppendText(std::string_view text) {
  const std::string shown = TrimUnicodeSpace(content_);
  content_ = shown.empty() ? std::string(text) : shown + "\n\n" + std::string(text);
  placeholder_ = false;
}

// patchVersion_ is not reset, since a reused number could let an old write's answer pass as
// current.
void CurrentCard::drop() {
  messageID_.clear();
  content_.clear();
  roundHash_.clear();
  updateNo_ = 0;
  running_ = false;
  placeholder_ = false;
}

void CurrentCard::take(const CardWrite& write) {
  if (!write.messageID.empty()) messageID_ = write.messageID;
  content_ = write.content;
  placeholder_ = write.placeholder;
  if (write.screen) screen_ = *write.screen;
  running_ = write.running;
}

}  // namespace kivo::cards
