#pragma once
// What a bot creation carries besides its cancellation: the stream's progress
// reporter, when the request asked for a stream. The bot service and the
// developer-console automation report their stages through it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"

namespace kivo::httpapi {

// One app of the owner's developer-console account. JSON: {"app_id", "name"}.
struct FeishuApp {
  std::string AppID;
  std::string Name;
};

// Writes one progress line of the creation stream.
using BotCreationProgressReporter =
    std::function<void(std::string_view stage, std::string_view message, std::string_view appID)>;

// The request's context for CreateBot and ListFeishuApps.
struct BotCreationContext {
  Context Ctx = Context::Background();
  BotCreationProgressReporter Progress;  // empty: a plain (not streamed) request
};

// Writes one progress line when the request carries a reporter; otherwise nothing.
inline void ReportBotCreationProgress(const BotCreationContext& ctx, std::string_view stage,
                                      std::string_view message, std::string_view appID) {
  if (ctx.Progress) ctx.Progress(stage, message, appID);
}

}  // namespace kivo::httpapi
