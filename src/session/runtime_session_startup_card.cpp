// The start-up card of an agent that is starting: sent once, completed when
// the agent's composer shows (or the start failed), and the start presets'
// phase in which waiting cards are held back until one final card.

#include "common/log.h"
#include "common/strings.h"
#include "screen/codex_agent_context.h"
#include "session/card_text.h"
#include "session/runtime_session.h"

namespace kivo::session {

namespace {

constexpr auto kStartupFinalDelay = std::chrono::seconds(2);

}  // namespace

void RuntimeSession::resetStartupNotificationLocked(const std::string& mentionOpenID) {
  if (card_.startupPhase != StartupCardPhase::kAgentStarting) {
    // A pending final check of start presets: the start-up probe takes the timer.
    card_.startupNotifyTimer.Stop();
    card_.startupNotifyTimer = Timer();
  }
  startupComposerIdle_ = false;
  // Later card updates must not reach the last card or an earlier start-up
  // card: the new agent gets its own.
  for (const std::string* id : {&card_.lastNotifiedMessageID, &card_.startupNotificationMessageID}) {
    if (!id->empty()) freezeNotificationMessageLocked(*id);
  }
  card_.lastNotifiedMessageID.clear();
  card_.lastNotifiedContent.clear();
  card_.lastNotifiedRoundHash.clear();
  card_.notificationUpdateNo = 0;
  card_.notificationRunning = false;
  card_.startupPhase = StartupCardPhase::kAgentStarting;
  card_.startupNotificationMessageID.clear();
  card_.startupNotificationContent.clear();
  card_.startupNotificationHash.clear();
  card_.startupNotificationUpdateNo = 0;
  card_.startupNotificationMentionOpenID = TrimUnicodeSpace(mentionOpenID);
  card_.startupNotificationCreating = false;
  card_.startupFailureText.clear();
}

std::string RuntimeSession::BeginStartupNotification(const std::string& mentionOpenID) {
  auto m = manager();
  if (!m || !m->NotificationsAvailable()) return "";
  WaitingNotification card;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || card_.startupPhase != StartupCardPhase::kAgentStarting || !session_.Live ||
        !session_.NotifyOnWaiting) {
      return "";
    }
    if (card_.requireLarkChat && TrimUnicodeSpace(session_.LarkChatID).empty()) return "";
    if (!card_.startupNotificationMessageID.empty() || card_.startupNotificationCreating) {
      return card_.startupNotificationMessageID;
    }
    if (std::string mention = TrimUnicodeSpace(mentionOpenID); !mention.empty()) {
      card_.startupNotificationMentionOpenID = mention;
    }
    card_.startupNotificationCreating = true;
    card.Content = kCardStartingText;
    card.SuppressUpdateTip = true;
    card.SnapshotSource = "startup";
    card.Startup = true;
    card.StartupInputEnabled = true;
    card.SessionID = id_;
    card.Name = session_.Name;
    card.ChatID = session_.LarkChatID;
    card.InputMessageID = card_.notificationInputMessageID;
    card.MentionOpenID = card_.startupNotificationMentionOpenID;
  }
  Result<WaitingNotificationResult> sent = Error();
  {
    std::lock_guard<std::mutex> send(notificationPatchMu_);
    sent = NotifyWaitingWithRetry(card);
  }
  std::string id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    card_.startupNotificationCreating = false;
    if (sent.ok() && !sent->MessageID.empty()) {
      card_.startupNotificationMessageID = sent->MessageID;
      card_.startupNotificationContent = card.Content;
      card_.startupNotificationHash = NotifyContentHash(card.Content);
      id = sent->MessageID;
    }
  }
  if (!sent.ok()) {
    log::Printf("startup notification create failed session={}: {}", id_, sent.error().message());
    settleStartupFailure();
    return "";
  }
  if (!id.empty()) {
    if (auto registry = m->CardMessageRegistry()) registry->Remember(id_, {id});
  }
  settleStartupFailure();
  return id;
}

void RuntimeSession::finishStartupNotification(const std::string& text, bool failed) {
  auto m = manager();
  if (!m || !m->NotificationsAvailable()) return;
  WaitingNotification card;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const std::string messageID = TrimUnicodeSpace(card_.startupNotificationMessageID);
    if (messageID.empty()) return;
    std::optional<screen::TerminalAgentContext> context = notificationAgentContextLocked();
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
    card.MessageID = messageID;
    card.ChatID = session_.LarkChatID;
    card.InputMessageID = card_.notificationInputMessageID;
    card.MentionOpenID = card_.startupNotificationMentionOpenID;
    card.UpdateNo = card_.startupNotificationUpdateNo + 1;
    card.StartupFailed = failed;
    card.NotificationVersion = card_.notificationPatchVersion;
    card.AgentContext = std::move(context);
  }
  Result<WaitingNotificationResult> sent = Error();
  {
    std::lock_guard<std::mutex> send(notificationPatchMu_);
    sent = NotifyWaitingWithRetry(card);
  }
  if (!sent.ok()) {
    log::Printf("startup notification completion failed session={} message={}: {}", id_, card.MessageID,
                sent.error().message());
    return;
  }
  std::lock_guard<std::mutex> lk(mu_);
  card_.startupNotificationContent = text;
  card_.startupNotificationHash = NotifyContentHash(text);
  if (sent->Updated) card_.startupNotificationUpdateNo = card.UpdateNo;
}

void RuntimeSession::CompleteStartupNotification() { finishStartupNotification(kCardStartupDoneText, false); }

bool RuntimeSession::ActiveStartupNotification(const std::string& messageID) const {
  const std::string id = TrimUnicodeSpace(messageID);
  std::lock_guard<std::mutex> lk(mu_);
  return !id.empty() && card_.startupPhase == StartupCardPhase::kAgentStarting &&
         id == card_.startupNotificationMessageID && !notificationMessageFrozenLocked(id);
}

void RuntimeSession::SuppressStartupNotifications() {
  std::lock_guard<std::mutex> lk(mu_);
  card_.startupPhase = StartupCardPhase::kPresetsTyping;
}

void RuntimeSession::FinishStartupNotifications() {
  std::lock_guard<std::mutex> lk(mu_);
  if (card_.startupPhase != StartupCardPhase::kPresetsTyping) return;
  card_.startupPhase = StartupCardPhase::kPresetsSettling;
  scheduleStartupNotifyFinalLocked(kStartupFinalDelay);
}

void RuntimeSession::scheduleStartupNotifyFinalLocked(std::chrono::nanoseconds delay) {
  card_.startupNotifyTimer.Stop();
  if (delay <= std::chrono::nanoseconds::zero()) delay = kStartupFinalDelay;
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  card_.startupNotifyTimer = TimerService::Shared().After(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    int64_t version = 0;
    bool run = false;
    {
      std::lock_guard<std::mutex> lk(self->mu_);
      self->card_.startupNotifyTimer = Timer();
      if (self->closed_ || self->card_.startupPhase != StartupCardPhase::kPresetsSettling || !self->session_.Live) {
        return;
      }
      self->card_.startupPhase = StartupCardPhase::kPresetsFinal;
      run = self->session_.Status == kStatusWaiting;
      version = self->notifyVersion_;
    }
    // The run pauses and asks for the screen: never on the timer thread.
    if (run) Go([self, version] { self->NotifyIfStillWaitingWithMode(version, false, true); });
  });
}

void RuntimeSession::failStartupBeforeCard(const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    card_.startupFailureText = TrimUnicodeSpace(text);
    if (card_.startupFailureText.empty()) card_.startupFailureText = kCardStartupFailedText;
  }
  auto self = shared_from_this();
  Go([self] {
    (void)self->BeginStartupNotification("");
    self->settleStartupFailure();
  });
}

void RuntimeSession::settleStartupFailure() {
  std::string text;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (card_.startupFailureText.empty() || card_.startupNotificationCreating) return;
    text = std::move(card_.startupFailureText);
    card_.startupFailureText.clear();
  }
  failStartupNotification(text);
}

void RuntimeSession::failStartupNotification(const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (card_.startupPhase == StartupCardPhase::kAgentStarting) card_.startupPhase = StartupCardPhase::kNone;
  }
  auto m = manager();
  if (!m || !m->NotificationsAvailable()) return;
  std::string shown = TrimUnicodeSpace(text);
  if (shown.empty()) shown = kCardStartupFailedText;
  finishStartupNotification(shown, true);
}

}  // namespace kivo::session
