// The bot was added to a group chat: the chat gets a session of its own
// (or its bound session answers only when the bot is mentioned from now on).

#include "common/log.h"
#include "common/quoted_text.h"
#include "common/strings.h"
#include "lark/message_router.h"
#include "session/manager.h"

namespace kivo::lark {

Error LarkMessageRouter::HandleP2ChatMemberBotAdded(const Context& ctx, const Json& envelope) {
  if (!manager_ || !envelope.is_object() || !envelope.contains("event")) return Error();
  const Json& event = envelope["event"];
  if (!event.is_object()) return Error();
  const std::string chat = TrimUnicodeSpace(LarkJsonText(event, {"chat_id"}));
  if (auto ext = event.find("external"); ext != event.end() && ext->is_boolean() && ext->get<bool>()) {
    log::Printf("lark bot added ignored bot-added event chat={} reason=external_group", chat);
    return Error();
  }
  const std::string name = TrimUnicodeSpace(LarkJsonText(event, {"name"}));
  if (chat.empty() || name.empty()) return Error::New("lark bot-added event missing chat id or name");

  LarkCallContext cctx{ctx, std::nullopt};
  std::lock_guard serial(groupSessionMu_);
  auto bound = manager_->FindSessionByLarkChatID(ctx, chat);
  if (!bound) return bound.error();
  if (bound->found) {
    if (bound->value.LarkMentionModeEnabled) return Error();
    return manager_->UpdateLarkMentionMode(ctx, bound->value.ID, true).err;
  }

  LarkRouteContext rc;
  rc.ChatID = chat;
  rc.ChatType = "group";
  rc.SenderOpenID = LarkJsonText(event, {"operator_id", "open_id"});

  // Only the developer brings a session into a group; the chat is told why
  // nothing happened.
  const std::string developer = TrimUnicodeSpace(bridge_->Settings().DeveloperOpenID());
  if (!developer.empty() && TrimUnicodeSpace(rc.SenderOpenID) != developer) {
    log::Printf("lark bot added ignored bot-added event chat={} operator={} reason=developer_only", chat,
                rc.SenderOpenID);
    if (const auto& send = bridge_->Seams().sendChatText) {
      if (Error err = send(cctx, chat, kDeveloperOnlyText)) {
        log::Printf("lark bot-added refusal failed chat={}: {}", chat, err.message());
      }
    }
    return Error();
  }

  session::SessionOutcome created = CreateLarkSessionForMessage(cctx, name, rc);
  if (created.err) return created.err;
  session::Session s = created.session;
  session::SessionOutcome mention = manager_->UpdateLarkMentionMode(ctx, s.ID, true);
  if (mention.err) {
    log::Printf("lark bot added failed to enable mention mode session={} chat={}: {}", s.ID, chat,
                mention.err.message());
  } else if (mention.found) {
    s = mention.session;
  }
  if (TrimUnicodeSpace(manager_->DefaultAgent().Command).empty()) runBotAddedPresets(s);
  if (const auto& send = bridge_->Seams().sendChatText) {
    if (Error err = send(cctx, chat, "已创建并绑定会话「" + s.Name + "」，请 @机器人发送任务。")) {
      log::Printf("lark bot-added intro failed session={} chat={}: {}", s.ID, chat, err.message());
    }
  }
  log::Printf("lark bot added created group session={} chat={} name={}", s.ID, chat, QuoteText(s.Name));
  return Error();
}

}  // namespace kivo::lark
