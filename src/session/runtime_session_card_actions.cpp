// What a card's buttons read of the session, and the startup form's input.

#include "common/strings.h"
#include "session/runtime_session.h"

namespace kivo::session {

namespace {

constexpr const char* kSessionGone = "会话不存在或已离线";
constexpr const char* kStartupCardExpired = "启动卡片已失效";

}  // namespace

Error RuntimeSession::SubmitStartupCardInput(const std::string& input, const std::string& messageID,
                                             const std::string& operatorOpenID) {
  {
    MutexLock lk(mu_);
    if (closed_ || !session_.Live || !terminal_) return Error::New(kSessionGone);
    // Only the card of the agent that is starting now: an answer meant for an
    // earlier start must not reach the agent that runs by now.
    const std::string card = TrimUnicodeSpace(messageID);
    if (!cards_.startup.Active(card)) {
      return Error::New(kStartupCardExpired);
    }
    cards_.startup.MentionBy(operatorOpenID);
  }
  // Answers to the agent's start-up questions are no round of their own. A
  // number picks an option by itself, without Enter, which would also answer
  // the next question.
  return SubmitAndWait({.Text = input, .StartsRound = false});
}

std::string RuntimeSession::StartupNotificationMessageID() const {
  MutexLock lk(mu_);
  return cards_.startup.MessageID();
}

bool RuntimeSession::NotificationMessageFrozen(const std::string& messageID) const {
  MutexLock lk(mu_);
  return cards_.Frozen(messageID);
}

std::string RuntimeSession::PendingTerminalInteractionKind() const {
  MutexLock lk(mu_);
  return cards_.menu.Pending() ? cards_.menu.Pending()->Kind : std::string();
}

}  // namespace kivo::session
