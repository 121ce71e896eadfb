/*
 * Keeps the state of a session's start-up card and answers what the session should do next with
 * it. A start runs through BeginAgentStart, MayCreate, the session's send and then Created.
 * MayCreate's kSend answer sets creating_, which stays set until Created or a new BeginAgentStart,
 * so a failed send has to be reported as well. Later patches take their id, mention and number
 * from CompletionDue and come back through Completed or FallbackSent.
 */
#include "cards/startup_card.h"

#include <utility>

#include "cards/card_text.h"
#include "common/strings.h"

namespace kivo::cards {

bool StartupCard::Active(std::string_view id) const {
  // EndAgentStart leaves messageID_ in place, so the phase is tested too. An empty id would
  // otherwise match a start whose card has no id yet.
  return !id.empty() && AgentStarting() && id == messageID_;
}

void StartupCard::BeginAgentStart(std::string_view mentionOpenID) {
  // Has to come before phase_ is set: after that AgentStarting() is true and a settle timer would
  // stay armed.
  if (!AgentStarting()) StopTimer();
  phase_ = StartupCardPhase::kAgentStarting;
  messageID_.clear();
  content_.clear();
  hash_.clear();
  updateNo_ = 0;
  mentionOpenID_ = TrimUnicodeSpace(mentionOpenID);
  creating_ = false;
  failureText_.clear();
}

void StartupCard::EndAgentStart() {
  if (AgentStarting()) phase_ = StartupCardPhase::kNone;
}

void StartupCard::RoundSubmitted() {
  if (!AgentStarting()) phase_ = StartupCardPhase::kNone;
}

bool StartupCard::PresetsTyped() {
  if (phase_ != StartupCardPhase::kPresetsTyping) return false;
  phase_ = StartupCardPhase::kPresetsSettling;
  return true;
}

bool StartupCard::SettleFired(bool sessionOpen, bool waiting) {
  TimerRan();
  if (!sessionOpen || !PresetsSettling()) return false;
  phase_ = StartupCardPhase::kPresetsFinal;
  return waiting;
}

void StartupCard::FinalCardGoesOut() {
  if (phase_ == StartupCardPhase::kPresetsFinal) phase_ = StartupCardPhase::kNone;
}

StartupCard::CreateDecision StartupCard::MayCreate(bool canSend, std::string_view mentionOpenID) {
  if (!canSend || !AgentStarting()) return {};
  // One send at a time: a second start waits for the card under way.
  if (!messageID_.empty() || creating_) return {Create::kExisting, messageID_, ""};
  // Reached only when a send is granted, so a refused second start does not change whom the card
  // mentions.
  MentionBy(mentionOpenID);
  creating_ = true;
  return {Create::kSend, "", mentionOpenID_};
}

void StartupCard::Created(const std::string& messageID, const std::string& content) {
  creating_ = false;
  // With no id stored, MayCreate can grant another send while the agent is still starting.
  if (messageID.empty()) return;
  messageID_ = messageID;
  content_ = content;
  hash_ = NotifyContentHash(content);
}

void StartupCard::MentionBy(std::string_view operatorOpenID) {
  if (std::string op = TrimUnicodeSpace(operatorOpenID); !op.empty()) mentionOpenID_ = std::move(op);
}

std::optional<StartupCard::Completion> StartupCard::CompletionDue() const {
  std::string id = TrimUnicodeSpace(messageID_);
  if (id.empty()) return std::nullopt;
  // The number is only proposed here. With updateNo_ at 3, 4 is offered again until a patch is
  // reported as updated.
  return Completion{std::move(id), mentionOpenID_, NextUpdateNo()};
}

void StartupCard::Completed(const std::string& text, bool updated, int64_t updateNo) {
  content_ = text;
  hash_ = NotifyContentHash(text);
  if (updated) updateNo_ = updateNo;
}

void StartupCard::FallbackSent(const std::string& messageID, const std::string& content, const std::string& hash,
                               bool updated, int64_t updateNo) {
  if (!messageID.empty()) messageID_ = messageID;
  content_ = content;
  hash_ = hash;
  if (updated) updateNo_ = updateNo;
}

void StartupCard::NoteFailure(std::string_view text) {
  failureText_ = TrimUnicodeSpace(text);
  if (failureText_.empty()) failureText_ = kCardStartupFailedText;
}

std::optional<std::string> StartupCard::TakeFailure() {
  // The card under way takes the text once its send is over.
  if (failureText_.empty() || creating_) return std::nullopt;
  std::string text = std::move(failureText_);
  // A moved-from string has unspecified content; clearing it makes the next call return none.
  failureText_.clear();
  return text;
}

void StartupCard::ArmTimer(Timer timer) {
  timer_.Replace(std::move(timer));
}

void StartupCard::StopTimer() {
  timer_.Replace();
}

}  // namespace kivo::cards
