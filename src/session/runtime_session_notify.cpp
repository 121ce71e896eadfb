// Handing a card to the notifier: the record is completed with the session's
// current settings and the card's origin, then handed over as the card retry
// policy says (a refusal is tried again after 120 ms and 240 ms; what the
// notifier's own layers repeated already is not tried again here).

#include "cards/card_retry_policy.h"
#include "common/agent_kind.h"
#include "common/percent_encoding.h"
#include "common/strings.h"
#include "screen/codex_agent_context.h"
#include "session/agent_launch.h"
#include "session/agent_option_match.h"
#include "session/card_origin_record.h"
#include "session/runtime_session.h"
#include "session/session_texts.h"

namespace kivo::session {

namespace {

// The card retry policy of the Manager's card engine; the defaults without one.
cards::CardRetryPolicy retryOf(const std::shared_ptr<cards::CardEngine>& cards) {
  return cards::CardRetryPolicy(cards ? cards->Timing() : cards::CardTiming{});
}

}  // namespace

void RuntimeSession::cardPause(std::chrono::nanoseconds d) const {
  auto m = manager();
  retryOf(m ? m->Cards() : nullptr).Pause(d);
}

WaitingNotification RuntimeSession::DecorateWaitingNotification(const WaitingNotification& n) const {
  auto m = manager();
  if (!m) return n;
  WaitingNotification out = n;
  const Session s = Snapshot();
  out.DeveloperModeEnabled = s.DeveloperModeEnabled;
  out.AssistantModeEnabled = s.AssistantModeEnabled;
  out.TopicRootID = s.LarkTopicRootID;
  if (auto registry = m->CardMessageRegistry(); registry && !out.InputMessageID.empty() &&
                                                registry->IsBotInput(out.InputMessageID)) {
    out.BotInput = true;
    out.MentionOpenID.clear();
  }
  out.AssistantName = NotificationAssistantName();
  out.AgentKind = s.LastAgentKind;
  if (SessionSupportsWorkspaceSwitch(s)) {
    out.WorkspaceOptions = m->WorkspaceOptionsForSession(s);
    if (!s.LastCWD.empty() && (!out.AgentContext || TrimUnicodeSpace(out.AgentContext->Directory).empty())) {
      screen::TerminalAgentContext ctx = out.AgentContext.value_or(screen::TerminalAgentContext{});
      ctx.Directory = screen::CompactTerminalDirectory(s.LastCWD);
      out.AgentContext = std::move(ctx);
    }
  }
  out.AgentOptions = m->AvailableAgentOptions();
  const AgentConfig agent = m->DefaultAgent();
  if (ParseAgentKind(agent.Kind) == AgentKind::Custom && !AgentOptionExists(out.AgentOptions, agent.ID)) {
    out.AgentOptions.push_back(AgentOption{agent.ID, agent.Name, agent.Kind, agent.Command});
  }
  out.AgentID = MatchingAgentOptionID(out.AgentOptions, s);
  out.TerminalURL.clear();
  if (std::string dashboard = m->DashboardURL(); !dashboard.empty()) {
    while (!dashboard.empty() && dashboard.back() == '/') dashboard.pop_back();
    out.TerminalURL = dashboard + "/?session=" + QueryEscape(id_);
  }
  return out;
}

Result<WaitingNotificationResult> RuntimeSession::HandOverWaitingCard(const WaitingNotification& n) {
  auto m = manager();
  auto notifier = m ? m->Notifier() : nullptr;
  if (!notifier) return Error::New(kNoNotifierAnswer);
  WaitingNotification card = DecorateWaitingNotification(n);
  {
    MutexLock lk(mu_);
    CompleteCardRecord(cards_.origins, card);
  }
  Result<WaitingNotificationResult> got = Error::New(kNoNotifierAnswer);
  // The last try's answer is in got, error or not.
  (void)retryOf(m->Cards()).HandOver([&] {
    got = notifier->NotifyWaiting(card);
    return got.ok() ? Error() : got.error();
  });
  if (got.ok()) {
    MutexLock lk(mu_);
    KeepCardOrigin(cards_.origins, card, *got);
  }
  return got;
}

Error RuntimeSession::HandOverRunningMarker(WaitingNotifier& notifier, bool running,
                                                    const WaitingNotification& n) {
  WaitingNotification card = DecorateWaitingNotification(n);
  {
    MutexLock lk(mu_);
    CompleteCardRecord(cards_.origins, card);
  }
  auto m = manager();
  return retryOf(m ? m->Cards() : nullptr).HandOver([&] { return notifier.UpdateWaitingRunning(card, running); });
}

}  // namespace kivo::session
