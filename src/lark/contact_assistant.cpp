// The contact assistant: a person's private messages to a bot that has a
// developer go to a group of that person and the developer, with a session
// of its own. The message is relayed into the group, where the developer
// reads along, and typed into the session, which answers there.

#include "common/log.h"
#include "common/strings.h"
#include "lark/chat_gone.h"
#include "lark/contact_texts.h"
#include "lark/message_router.h"
#include "lark/pipeline_text.h"
#include "session/manager.h"

namespace kivo::lark {

bool LarkMessageRouter::ContactAssistantEnabled(const LarkRouteContext& rc) const {
  if (!IsLarkDirectChatType(rc.ChatType)) return false;
  if (TrimUnicodeSpace(rc.NotificationMentionOpenID()).empty()) return false;
  return !TrimUnicodeSpace(bridge_->Settings().DeveloperOpenID()).empty() && bridge_->Seams().createContactChat;
}

LarkRouteResult LarkMessageRouter::RouteDirectContactMessage(const LarkCallContext& ctx, const LarkIncomingMessage& in,
                                                             const std::vector<std::string>& pieces) {
  if (!manager_) return {"", Error::New("session manager is unavailable")};
  // One person's two quick messages must not make two groups; a slow
  // platform thus delays every private message of this bot.
  std::lock_guard serial(groupSessionMu_);
  const LarkRouteContext& rc = in.RC;
  const std::string person = rc.SenderOpenID;
  const std::string relayed = LarkContactRelayedText(in.Text, in.Attachments);

  auto stored = manager_->GetLarkContactBinding(ctx.Ctx, person);
  if (!stored) return {"", stored.error()};
  std::optional<session::LarkContactBinding> previous;
  if (stored->found) previous = stored->value;

  ContactConversation conv;
  if (previous && previous->Active) {
    LarkRouteContext groupRC;
    groupRC.ChatID = previous->ChatID;
    groupRC.ChatType = "group";
    groupRC.SenderOpenID = person;
    LarkRouteRuntime live = EnsureRouteRuntime(ctx, previous->SessionID, groupRC);
    if (live.Err) return {previous->SessionID, live.Err};
    if (live.Ok && live.Runtime) {
      conv = ContactConversation{live.Record, live.Runtime, *previous};
    } else {
      auto rebound = rebindContactConversation(ctx, *previous);
      if (!rebound) return {"", rebound.error()};
      conv = std::move(*rebound);
    }
  } else {
    auto made = createContactConversation(ctx, person, previous);
    if (!made) return {"", made.error()};
    conv = std::move(*made);
  }

  if (const auto& send = bridge_->Seams().sendChatText; send && !relayed.empty()) {
    const std::string line = LarkContactRelayLine(conv.Binding.DisplayName, relayed);
    if (Error err = send(ctx, conv.Binding.ChatID, line)) {
      // Only a group that is gone for the bot is given up; after any other
      // failure the group may well work again, and a second group would
      // split the person's conversation.
      if (!IsLarkChatGone(err)) return {conv.Binding.SessionID, err};
      log::Printf("lark contact chat is gone, opening a new one sender={} chat={} session={}: {}", person,
                  conv.Binding.ChatID, conv.Binding.SessionID, err.message());
      if (Error off = manager_->DeactivateLarkContactBinding(ctx.Ctx, person)) return {conv.Binding.SessionID, off};
      auto made = createContactConversation(ctx, person, conv.Binding);
      if (!made) return {"", made.error()};
      conv = std::move(*made);
      if (Error again = send(ctx, conv.Binding.ChatID, LarkContactRelayLine(conv.Binding.DisplayName, relayed))) {
        return {conv.Binding.SessionID, again};
      }
    }
  }

  const std::string sid = conv.Binding.SessionID;
  LarkRouteContext groupRC = rc;
  groupRC.ChatID = conv.Binding.ChatID;
  groupRC.ChatType = "group";
  recordAgentLarkContext(conv.Record, groupRC);
  // Inputs typed later answer no message either: their cards go to the group too.
  LarkRouteContext queuedRC = groupRC;
  queuedRC.MessageID.clear();

  // The session's cards go to the group, not as replies to the private message.
  if (!in.Attachments.empty()) return RouteAttachments(ctx, in.Text, pieces, in.Attachments, groupRC, "");
  if (pieces.empty()) return {sid, Error()};
  const std::vector<std::string> commandPieces = SplitLarkPipeline(CleanLarkText(in.Text));
  const std::string commandText = commandPieces.empty() ? std::string() : commandPieces.front();

  // Files the person sent before wait on the session's line (or, while the
  // agent was busy, off it) for this text; it completes them as in any chat.
  if (bridge_->PendingFiles().HasPendingFiles(sid)) {
    LarkRouteResult done = routePendingFilesInput(ctx, sid, pieces, commandText, queuedRC);
    if (!done.Err) Registry()->Remember(sid, {rc.MessageID});
    return done;
  }

  manager_->EnsureBrowser(sid);
  auto typed = typeOrQueueInputs(conv.Runtime, sid, pieces, rc.NotificationMentionOpenID(), queuedRC, {rc.MessageID},
                                 commandText);
  return {sid, typed ? Error() : typed.error()};
}

}  // namespace kivo::lark
