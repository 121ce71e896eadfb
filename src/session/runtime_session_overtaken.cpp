// Rounds overtaken before their answer came: a chat input typed while the
// agent still answered the round before. The round's turn is reported later,
// after the newer round's card went out; its answer still reaches the chat,
// on the round's own card when the chat keeps it, else on a card of its own
// replying to the round's message. Either way the card stands as a replaced
// one (no controls): the newer round's card is the current one.

#include "cards/card_retry_policy.h"
#include "cards/card_text.h"
#include "common/agent_kind.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timer.h"
#include "session/runtime_session.h"

namespace kivo::session {

bool RuntimeSession::reportsTurnsLocked() const {
  return session_.LastMode == SessionMode::kAgent && ReportsTurns(ParseAgentKind(TrimUnicodeSpace(agentKindLocked()))) &&
         cards_.startup.Phase() == cards::StartupCardPhase::kNone;
}

std::optional<WaitingNotification> RuntimeSession::overtakeRoundLocked(const RoundSettings& rs) {
  // A round only marked for a queued chat input gave the agent nothing: no
  // report is its own, and it keeps no place in the order.
  if (!round_.Started() || !reportsTurnsLocked() || !turn_.InputReachedAgent()) return std::nullopt;
  const cards::OvertakenRound round{cards_.current.InputMessageID(), cards_.current.MentionOpenID(),
                                    cards_.current.MessageID()};
  if (session_.Status == SessionStatus::kRunning && !turn_.CompletedCurrentRound()) {
    // Its turn has not been reported yet: the next report answers it.
    cards_.overtaken.Overtaken(round);
    log::Printf("round overtaken before its answer session={} input_message={} card={} waiting_answers={}", id_,
                round.inputMessageID, round.messageID, cards_.overtaken.Size());
    return std::nullopt;
  }
  // Reported, but no waiting card of the round went out yet: the card run
  // that would send it gives up once this round begins.
  if (!turn_.CompletedCurrentRound() || !cards_.current.RoundHash().empty()) return std::nullopt;
  std::optional<WaitingNotification> card = overtakenAnswerCardLocked(rs.cards.get(), round, turn_.LastAssistantMessage());
  if (card && cards_.current.HasCard() && TrimUnicodeSpace(cards_.current.Content()) == card->Content) {
    return std::nullopt;  // the card shows it already
  }
  return card;
}

std::optional<WaitingNotification> RuntimeSession::overtakenAnswerCardLocked(cards::CardEngine* engine,
                                                                            const cards::OvertakenRound& round,
                                                                            const std::string& message) {
  // A round typed elsewhere has no chat message to answer.
  if (TrimUnicodeSpace(round.inputMessageID).empty() || !session_.NotifyOnWaiting) return std::nullopt;
  if (TrimUnicodeSpace(session_.LarkChatID).empty() && cards_.settings.requireLarkChat) return std::nullopt;
  const std::string content =
      TrimUnicodeSpace(engine ? engine->PickHookAssistantContent(message) : TrimUnicodeSpace(message));
  if (content.empty()) return std::nullopt;
  WaitingNotification card;
  card.SessionID = id_;
  card.Name = session_.Name;
  card.Content = content;
  card.MessageID = round.messageID;
  card.ChatID = session_.LarkChatID;
  card.InputMessageID = round.inputMessageID;
  card.MentionOpenID = round.mentionOpenID;
  card.MentionModeEnabled = session_.LarkMentionModeEnabled;
  card.SnapshotSource = agentKindLocked() + "_hook:last_assistant_message";
  card.AgentContext = notificationAgentContextLocked();
  card.Disabled = true;
  card.SuppressUpdateTip = true;
  return card;
}

void RuntimeSession::sendOvertakenAnswer(WaitingNotification card, size_t attempt) {
  // A write of the session's card queue that nobody waits for: the answer
  // goes out in its turn, and no thread is held until then.
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  cardWrites_.Post([weak, card = std::move(card), attempt] {
    if (auto self = weak.lock()) self->deliverOvertakenAnswer(card, attempt);
  });
}

void RuntimeSession::deliverOvertakenAnswer(const WaitingNotification& card, size_t attempt) {
  {
    MutexLock lk(mu_);
    if (closed_ || !session_.Live) return;
  }
  Result<WaitingNotificationResult> sent = HandOverWaitingCard(card);
  if (sent.ok()) {
    log::Printf("overtaken round answered session={} input_message={} card={}", id_, card.InputMessageID,
                sent->MessageID);
    return;
  }
  auto m = manager();
  auto engine = m ? m->Cards() : nullptr;
  const std::optional<std::chrono::nanoseconds> next =
      cards::CardRetryPolicy(engine ? engine->Timing() : cards::CardTiming{}).ResendDelay(attempt);
  log::Printf("overtaken round answer failed session={} input_message={} attempt={}: {}", id_, card.InputMessageID,
              attempt + 1, sent.error().message());
  if (!next) return;
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  // The handle is not kept: nothing cancels the resend but the session's end.
  (void)TimerService::Shared().After(*next, [weak, card, attempt] {
    if (auto self = weak.lock()) self->sendOvertakenAnswer(card, attempt + 1);
  });
}

}  // namespace kivo::session
