// The start-up card of an agent that is starting: sent once, completed when
// the agent's composer shows (or the start failed), and the start presets'
// phase in which waiting cards are held back until one final card.

#include "cards/card_text.h"
#include "common/log.h"
#include "common/strings.h"
#include "screen/codex_agent_context.h"
#include "session/runtime_session.h"

namespace kivo::session {

using cards::kCardStartingText;
using cards::kCardStartupDoneText;
using cards::kCardStartupFailedText;
using cards::NotifyContentHash;

namespace {

constexpr auto kStartupFinalDelay = std::chrono::seconds(2);

}  // namespace

void RuntimeSession::resetStartupNotificationLocked(const std::string& mentionOpenID) {
  startupComposerIdle_ = false;
  cards_.BeginAgentStart(mentionOpenID);
}

std::string RuntimeSession::BeginStartupNotification(const std::string& mentionOpenID) {
  auto m = manager();
  if (!m || !m->NotificationsAvailable()) return "";
  WaitingNotification card;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || cards_.startupPhase != cards::StartupCardPhase::kAgentStarting || !session_.Live ||
        !session_.NotifyOnWaiting) {
      return "";
    }
    if (cards_.requireLarkChat && TrimUnicodeSpace(session_.LarkChatID).empty()) return "";
    if (!cards_.startupNotificationMessageID.empty() || cards_.startupNotificationCreating) {
      return cards_.startupNotificationMessageID;
    }
    if (std::string mention = TrimUnicodeSpace(mentionOpenID); !mention.empty()) {
      cards_.startupNotificationMentionOpenID = mention;
    }
    cards_.startupNotificationCreating = true;
    card.Content = kCardStartingText;
    card.SuppressUpdateTip = true;
    card.SnapshotSource = "startup";
    card.Startup = true;
    card.StartupInputEnabled = true;
    card.SessionID = id_;
    card.Name = session_.Name;
    card.ChatID = session_.LarkChatID;
    card.InputMessageID = cards_.notificationInputMessageID;
    card.MentionOpenID = cards_.startupNotificationMentionOpenID;
  }
  Result<WaitingNotificationResult> sent = Error();
  {
    std::lock_guard<std::mutex> send(notificationPatchMu_);
    sent = NotifyWaitingWithRetry(card);
  }
  std::string id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cards_.startupNotificationCreating = false;
    if (sent.ok() && !sent->MessageID.empty()) {
      cards_.startupNotificationMessageID = sent->MessageID;
      cards_.startupNotificationContent = card.Content;
      cards_.startupNotificationHash = NotifyContentHash(card.Content);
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
    const std::string messageID = TrimUnicodeSpace(cards_.startupNotificationMessageID);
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
    card.InputMessageID = cards_.notificationInputMessageID;
    card.MentionOpenID = cards_.startupNotificationMentionOpenID;
    card.UpdateNo = cards_.startupNotificationUpdateNo + 1;
    card.StartupFailed = failed;
    card.NotificationVersion = cards_.notificationPatchVersion;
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
  cards_.startupNotificationContent = text;
  cards_.startupNotificationHash = NotifyContentHash(text);
  if (sent->Updated) cards_.startupNotificationUpdateNo = card.UpdateNo;
}

void RuntimeSession::CompleteStartupNotification() { finishStartupNotification(kCardStartupDoneText, false); }

bool RuntimeSession::ActiveStartupNotification(const std::string& messageID) const {
  const std::string id = TrimUnicodeSpace(messageID);
  std::lock_guard<std::mutex> lk(mu_);
  return !id.empty() && cards_.startupPhase == cards::StartupCardPhase::kAgentStarting &&
         id == cards_.startupNotificationMessageID && !cards_.Frozen(id);
}

void RuntimeSession::SuppressStartupNotifications() {
  std::lock_guard<std::mutex> lk(mu_);
  cards_.startupPhase = cards::StartupCardPhase::kPresetsTyping;
}

void RuntimeSession::FinishStartupNotifications() {
  std::lock_guard<std::mutex> lk(mu_);
  if (cards_.startupPhase != cards::StartupCardPhase::kPresetsTyping) return;
  cards_.startupPhase = cards::StartupCardPhase::kPresetsSettling;
  scheduleStartupNotifyFinalLocked(kStartupFinalDelay);
}

void RuntimeSession::scheduleStartupNotifyFinalLocked(std::chrono::nanoseconds delay) {
  cards_.startupNotifyTimer.Stop();
  if (delay <= std::chrono::nanoseconds::zero()) delay = kStartupFinalDelay;
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  cards_.startupNotifyTimer = TimerService::Shared().After(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    int64_t version = 0;
    bool run = false;
    {
      std::lock_guard<std::mutex> lk(self->mu_);
      self->cards_.startupNotifyTimer = Timer();
      if (self->closed_ || self->cards_.startupPhase != cards::StartupCardPhase::kPresetsSettling || !self->session_.Live) {
        return;
      }
      self->cards_.startupPhase = cards::StartupCardPhase::kPresetsFinal;
      run = self->session_.Status == SessionStatus::kWaiting;
      version = self->round_.NotifyVersion();
    }
    // The run pauses and asks for the screen: never on the timer thread.
    if (run) Go([self, version] { self->NotifyIfStillWaitingWithMode(version, false, true); });
  });
}

void RuntimeSession::failStartupBeforeCard(const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    cards_.startupFailureText = TrimUnicodeSpace(text);
    if (cards_.startupFailureText.empty()) cards_.startupFailureText = kCardStartupFailedText;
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
    if (cards_.startupFailureText.empty() || cards_.startupNotificationCreating) return;
    text = std::move(cards_.startupFailureText);
    cards_.startupFailureText.clear();
  }
  failStartupNotification(text);
}

void RuntimeSession::failStartupNotification(const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (cards_.startupPhase == cards::StartupCardPhase::kAgentStarting) cards_.startupPhase = cards::StartupCardPhase::kNone;
  }
  auto m = manager();
  if (!m || !m->NotificationsAvailable()) return;
  std::string shown = TrimUnicodeSpace(text);
  if (shown.empty()) shown = kCardStartupFailedText;
  finishStartupNotification(shown, true);
}

}  // namespace kivo::session
