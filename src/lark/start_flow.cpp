// A start command from a chat: a named session, its start presets typed into
// a plain shell, the rest of the message queued for it. The bot-added group
// session gets the same workspace and default presets.

#include "common/log.h"
#include "common/quoted_text.h"
#include "common/strings.h"
#include "lark/message_router.h"
#include "lark/start_presets.h"
#include "session/manager.h"
#include "session/runtime_session.h"

namespace kivo::lark {

LarkRouteResult LarkMessageRouter::routeStartCommand(const LarkCallContext& ctx, const LarkStartCommand& cmd,
                                                     const std::vector<std::string>& pieces,
                                                     const LarkRouteContext& rc) {
  if (!manager_) return {"", Error::New("session manager is unavailable")};
  // A session made before a later step failed goes back with the error.
  session::SessionOutcome created = CreateLarkSessionForMessage(ctx, cmd.Name, rc);
  if (created.err) return {created.found ? created.session.ID : std::string(), created.err};
  session::Session s = created.session;

  // Developer mode is the developer's alone; a bot without one lets its
  // chats have it.
  const std::string developer = TrimUnicodeSpace(bridge_->Settings().DeveloperOpenID());
  if (developer.empty() || TrimUnicodeSpace(rc.SenderOpenID) == developer) {
    session::SessionOutcome dev = manager_->UpdateDeveloperMode(ctx.Ctx, s.ID, true);
    if (!dev.err && dev.found) s = dev.session;
  }
  session::SessionOutcome mention = manager_->UpdateLarkMentionMode(ctx.Ctx, s.ID, false);
  if (!mention.err && mention.found) s = mention.session;
  Registry()->Remember(s.ID, {rc.MessageID});

  // With an agent command the session launches its agent by itself; a plain
  // shell is prepared by the presets.
  if (TrimUnicodeSpace(manager_->DefaultAgent().Command).empty()) {
    LarkNamePresetRun named = bridge_->RunSessionNamePreset(cmd.Codes, s);
    if (named.Err) {
      log::Printf("lark name preset failed session={} name={}: {}", s.ID, QuoteText(s.Name), named.Err.message());
    }
    if (!named.Applied) {
      if (Error err = bridge_->RunDefaultWorkspacePreset(s)) {
        log::Printf("lark default workspace preset failed session={} name={}: {}", s.ID, QuoteText(s.Name),
                    err.message());
      }
      const std::string codes = TrimUnicodeSpace(cmd.Codes).empty() ? std::string(kDefaultPresetCodes) : cmd.Codes;
      if (Error err = bridge_->RunSessionStartPresets(codes, s)) {
        log::Printf("lark start presets failed session={} codes={}: {}", s.ID, QuoteText(codes), err.message());
      }
    }
  }

  const std::string mentionOpenID = rc.NotificationMentionOpenID();
  if (pieces.size() > 1) {
    const std::vector<std::string> waiting(pieces.begin() + 1, pieces.end());
    journalAccepted(s.ID, waiting, mentionOpenID, rc);
    queue_.Enqueue(s.ID, waiting, mentionOpenID, false, &rc);
  }
  if (auto rt = manager_->GetRuntime(s.ID); rt && !rt->DiscardingStartupNotifications()) {
    rt->NotifyInputRunningOnMessage("");
  }
  return {s.ID, Error()};
}

void LarkMessageRouter::runBotAddedPresets(const session::Session& s) {
  if (Error err = bridge_->RunDefaultWorkspacePreset(s)) {
    log::Printf("lark bot-added workspace preset failed session={} name={}: {}", s.ID, QuoteText(s.Name),
                err.message());
    return;
  }
  if (Error err = bridge_->RunSessionStartPresets(kDefaultPresetCodes, s)) {
    log::Printf("lark bot-added agent preset failed session={} name={}: {}", s.ID, QuoteText(s.Name),
                err.message());
  }
}

}  // namespace kivo::lark
