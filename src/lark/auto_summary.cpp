// The automatic summary prompt typed after an input when the session's
// switch is on: one second later, on a thread of its own, if the switch is
// still on then. The router and the session are held weakly meanwhile, so a
// service that stops or a session that ends is not kept alive by the prompt.

#include "lark/auto_summary.h"

#include "common/log.h"
#include "common/strings.h"
#include "common/timer.h"
#include "lark/message_router.h"
#include "lark/pipeline_text.h"
#include "session/runtime_session.h"

namespace kivo::lark {

namespace {

constexpr auto kAutoSummaryDelay = std::chrono::seconds(1);

}  // namespace

bool ShouldScheduleAutoSummary(std::string_view text) {
  const std::string t = TrimUnicodeSpace(text);
  if (t.empty() || IsLarkDigitsOnly(t)) return false;
  return !t.starts_with("/") && !t.starts_with("\xEF\xBC\x8F");  // U+FF0F FULLWIDTH SOLIDUS
}

void LarkMessageRouter::scheduleAutoSummary(const std::shared_ptr<session::RuntimeSession>& rt,
                                            const std::string& text) {
  if (!bridge_ || !rt) return;
  // An answer on the developer's behalf is no round of the developer's own.
  if (!TrimUnicodeSpace(rt->NotificationAssistantName()).empty()) return;
  if (!rt->AutoSummaryEnabled() || !ShouldScheduleAutoSummary(text)) return;
  std::string prompt = TrimUnicodeSpace(bridge_->Settings().AutoSummaryPrompt());
  if (prompt.empty()) prompt = kDefaultAutoSummaryPrompt;
  const std::string sessionID = rt->ID();
  std::weak_ptr<LarkMessageRouter> weakRouter = weak_from_this();
  std::weak_ptr<session::RuntimeSession> weakRuntime = rt;
  // Not kept: nothing cancels the summary, which checks its session when it fires.
  (void)TimerService::Shared().After(kAutoSummaryDelay, [weakRouter, weakRuntime, prompt, sessionID] {
    auto router = weakRouter.lock();
    auto runtime = weakRuntime.lock();
    if (!router || !runtime || !runtime->AutoSummaryEnabled()) return;
    // The session's pipeline types it behind what it types already; the
    // timer thread only queues it.
    runtime->Submit({.Text = prompt, .StartsRound = false}, [sessionID, length = prompt.size()](Error err) {
      if (err) {
        log::Printf("lark auto summary prompt failed session={}: {}", sessionID, err.message());
        return;
      }
      log::Printf("lark auto summary prompt submitted session={} prompt_len={}", sessionID, length);
    });
  });
}

}  // namespace kivo::lark
