// The session's rule for a chat message's input: typed now, or queued
// behind the round, menu or start-up that is under way.

#include "common/strings.h"
#include "session/runtime_session.h"

namespace kivo::session {

ChatInputPlacement RuntimeSession::PlaceChatInput(const ChatInputOffer& offer,
                                                  const std::function<void(bool startup)>& enqueue) {
  if (!ShouldQueueInputWhileRunning()) return ChatInputPlacement::TypeNow;
  const bool starting = DiscardingStartupNotifications();
  const bool menu = TerminalMenuActive();
  // Digits answer the agent's question at once, without Enter.
  if (!starting && !menu && IsASCIIDigits(TrimUnicodeSpace(offer.First))) return ChatInputPlacement::TypeNow;
  if (menu && !starting) {
    enqueue(false);
    return ChatInputPlacement::QueuedBehindMenu;
  }
  SetNotificationMentionOpenID(offer.MentionOpenID);
  SetNotificationAssistantName(offer.AssistantName);
  if (starting) {
    (void)BeginStartupNotification(offer.MentionOpenID);  // the card's id is kept by the session itself
    enqueue(true);
    return ChatInputPlacement::QueuedUntilStarted;
  }
  // Queued before its round is marked: a card that goes out meanwhile
  // drains the queue and finds it.
  enqueue(false);
  // While the round under way still owes its chat message an answer, that
  // round keeps the session's card, and the input waits for the card that
  // answers it.
  if (MarkStructuredInputActivity(offer.First)) NotifyInputRunning();
  return ChatInputPlacement::QueuedWhileRunning;
}

}  // namespace kivo::session
