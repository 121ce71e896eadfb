// The start-up card of an agent that is starting: sent once, completed when
// the agent's composer shows (or the start failed), and the start presets'
// phase in which waiting cards are held back until one final card.

#include "cards/card_text.h"
#include "common/log.h"
#include "common/strings.h"
#include "screen/codex_agent_context.h"
#include "session/runtime_session.h"
#include "session/session_texts.h"

namespace kivo::session {

using cards::kCardStartingText;
using cards::kCardStartupDoneText;
using cards::kCardStartupFailedText;

namespace {

// Also the fallback when scheduleStartupNotifyFinalLocked is given a zero or negative delay.
constexpr auto kStartupFinalDelay = std::chrono::seconds(2);

}  // namespace

// The caller holds mu_, so the launch state and the cards enter the new start together.
void RuntimeSession::resetStartupNotificationLocked(const std::string& mentionOpenID) {
  launch_.StartBegins();
  cards_.BeginAgentStart(mentionOpenID);
}

// Returns the id of the new or already existing start-up card, or an empty string when none may be
// created or the send failed. The card is filled under mu_, sent without it, and its outcome
// recorded under it again.
std::string RuntimeSession::BeginStartupNotification(const std::string& mentionOpenID) {
  auto m = manager();
  if (!m || !m->NotificationsAvailable()) return "";
  WaitingNotification card;
  {
    MutexLock lk(mu_);
    const bool canSend = !closed_ && session_.Live && session_.NotifyOnWaiting &&
                         !(cards_.settings.requireLarkChat && TrimUnicodeSpace(session_.LarkChatID).empty());
    // Called even when canSend is false, leaving the choice to the start-up card. kExisting hands
    // back the known id without a second send.
    cards::StartupCard::CreateDecision create = cards_.startup.MayCreate(canSend, mentionOpenID);
    if (create.action == cards::StartupCard::Create::kNone) return "";
    if (create.action == cards::StartupCard::Create::kExisting) return create.messageID;
    card.Content = kCardStartingText;
    card.SuppressUpdateTip = true;
    card.SnapshotSource = "startup";
    card.Startup = true;
    card.StartupInputEnabled = true;
    card.SessionID = id_;
    card.Name = session_.Name;
    card.ChatID = session_.LarkChatID;
    card.InputMessageID = cards_.current.InputMessageID();
    card.MentionOpenID = std::move(create.mentionOpenID);
  }
  Result<WaitingNotificationResult> sent = Error::New(kNoNotifierAnswer);
  // A dropped write leaves sent at its no-answer error, handled below.
  (void)cardWrites_.Run([&] { sent = HandOverWaitingCard(card); });
  const std::string id = sent.ok() ? sent->MessageID : "";
  {
    MutexLock lk(mu_);
    // Recorded on failure too, with an empty id, and before settleStartupFailure, which may go on
    // to complete this card.
    cards_.startup.Created(id, card.Content);
  }
  if (!sent.ok()) {
    log::Printf("startup notification create failed session={}: {}", id_, sent.error().message());
    // mu_ was free during the send, so a failure may have been noted meanwhile; it is picked up
    // here and on the success path.
    settleStartupFailure();
    return "";
  }
  // A successful send can still carry no id, and then there is nothing to register.
  if (!id.empty()) {
    if (auto registry = m->CardMessageRegistry()) registry->Remember(id_, {id});
  }
  settleStartupFailure();
  return id;
}

// Shared by success and failure. CompletionDue decides whether a completion is owed and supplies
// the message id, mention and update number; without one, nothing is sent.
void RuntimeSession::finishStartupNotification(const std::string& text, bool failed) {
  auto m = manager();
  if (!m || !m->NotificationsAvailable()) return;
  WaitingNotification card;
  {
    MutexLock lk(mu_);
    std::optional<cards::StartupCard::Completion> due = cards_.startup.CompletionDue();
    if (!due) return;
    std::optional<screen::TerminalAgentContext> context = notificationAgentContextLocked();
    // With no agent context, the card shows at least the last directory; if that is blank too, it
    // carries no context.
    if (!context && !TrimUnicodeSpace(session_.LastCWD).empty()) {
      context = screen::TerminalAgentContext{screen::CompactTerminalDirectory(session_.LastCWD), "", ""};
    }
    card.SuppressUpdateTip = true;
    card.SnapshotSource = "startup:complete";
    card.Startup = true;
    card.StartupComplete = true;
    card.SessionID = id_;
    card.Name = session_.Name;
    card.Content = text;
    card.MessageID = std::move(due->messageID);
    card.ChatID = session_.LarkChatID;
    card.InputMessageID = cards_.current.InputMessageID();
    card.MentionOpenID = std::move(due->mentionOpenID);
    card.UpdateNo = due->updateNo;
    card.StartupFailed = failed;
    card.NotificationVersion = cards_.current.PatchVersion();
    card.AgentContext = std::move(context);
  }
  Result<WaitingNotificationResult> sent = Error::New(kNoNotifierAnswer);
  // A dropped write leaves sent at its no-answer error, handled below.
  (void)cardWrites_.Run([&] { sent = HandOverWaitingCard(card); });
  if (!sent.ok()) {
    log::Printf("startup notification completion failed session={} message={}: {}", id_, card.MessageID,
                sent.error().message());
    // Leaves before Completed, so a text that was not delivered is not recorded as shown.
    return;
  }
  MutexLock lk(mu_);
  cards_.startup.Completed(text, sent->Updated, card.UpdateNo);
}

void RuntimeSession::CompleteStartupNotification() { finishStartupNotification(kCardStartupDoneText, false); }

bool RuntimeSession::ActiveStartupNotification(const std::string& messageID) const {
  const std::string id = TrimUnicodeSpace(messageID);
  MutexLock lk(mu_);
  return cards_.ActiveStartupCard(id);
}

void RuntimeSession::SuppressStartupNotifications() {
  MutexLock lk(mu_);
  cards_.startup.BeginPresets();
}

void RuntimeSession::FinishStartupNotifications() {
  MutexLock lk(mu_);
  // The final card is scheduled only if PresetsTyped agrees, so this call belongs after
  // SuppressStartupNotifications.
  if (cards_.startup.PresetsTyped()) scheduleStartupNotifyFinalLocked(kStartupFinalDelay);
}

// The caller holds mu_. Any earlier timer is stopped before the new one is armed, so a repeated
// call restarts the wait. A delay of 0 becomes 2 seconds.
void RuntimeSession::scheduleStartupNotifyFinalLocked(std::chrono::nanoseconds delay) {
  cards_.startup.StopTimer();
  if (delay <= std::chrono::nanoseconds::zero()) delay = kStartupFinalDelay;
  // A weak reference, so that a pending timer does not keep the session alive; if the session is
  // gone when it fires, nothing happens.
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  cards_.startup.ArmTimer(TimerService::Shared().After(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    int64_t version = 0;
    bool run = false;
    {
      MutexLock lk(self->mu_);
      run = self->cards_.startup.SettleFired(!self->closed_ && self->session_.Live,
                                             self->session_.Status == SessionStatus::kWaiting);
      // Read in the same hold of mu_ as the decision, so the later run is tied to the round state
      // that was judged here.
      version = self->round_.NotifyVersion();
    }
    // The run pauses and asks for the screen: never on the timer thread.
    if (run) Go([self, version] { self->NotifyIfStillWaitingWithMode(version, false, true, false); });
  }));
}

// The failure is stored before the card is requested, so BeginStartupNotification can settle it
// right after its send. The extra settleStartupFailure covers its early returns, such as an
// existing card, which do not settle.
void RuntimeSession::failStartupBeforeCard(const std::string& text) {
  {
    MutexLock lk(mu_);
    cards_.startup.NoteFailure(text);
  }
  auto self = shared_from_this();
  Go([self] {
    (void)self->BeginStartupNotification("");  // the card's id is kept by the session itself
    self->settleStartupFailure();
  });
}

// Takes the text under mu_ but acts after releasing it, because failStartupNotification locks mu_
// itself.
void RuntimeSession::settleStartupFailure() {
  std::optional<std::string> text;
  {
    MutexLock lk(mu_);
    text = cards_.startup.TakeFailure();
  }
  if (text) failStartupNotification(*text);
}

// The agent's start is ended first, even when notifications are unavailable and no card can show
// the failure. A blank text is replaced by the default failure text.
void RuntimeSession::failStartupNotification(const std::string& text) {
  {
    MutexLock lk(mu_);
    cards_.startup.EndAgentStart();
  }
  auto m = manager();
  if (!m || !m->NotificationsAvailable()) return;
  std::string shown = TrimUnicodeSpace(text);
  if (shown.empty()) shown = kCardStartupFailedText;
  finishStartupNotification(shown, true);
}

}  // namespace kivo::session
