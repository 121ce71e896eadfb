// Sessions made for chat messages and bound to chats: to the group the
// message came from, to the private chat itself, or to a new group made for
// the session; and stored sessions revived when a message reaches them.

#include <thread>

#include "common/log.h"
#include "common/quoted_text.h"
#include "common/strings.h"
#include "lark/message_router.h"
#include "session/manager.h"

namespace kivo::lark {

namespace {

constexpr const char* kImplicitSessionName = "lark-session";
constexpr const char* kDirectSessionName = "机器人会话";
// The resume command is typed into a revived agent first; a message typed at
// once would land in the agent's start-up.
constexpr std::chrono::milliseconds kAgentResumeSettle{1200};

session::SessionOutcome createdOrError(session::SessionOutcome out) {
  if (!out.err && out.session.ID.empty()) out.err = Error::New("session was not created");
  out.found = !out.session.ID.empty();
  return out;
}

// A step after the creation failed or ended: the session it made goes back
// with the step's error, so the caller still knows which one it was.
session::SessionOutcome made(const session::Session& s, Error err = Error()) {
  return {s, !s.ID.empty(), std::move(err)};
}
session::SessionOutcome made(const session::Session& s, const Result<session::Session>& step) {
  return step ? made(*step) : made(s, step.error());
}

}  // namespace

session::SessionOutcome LarkMessageRouter::CreateImplicitLarkSessionForMessage(const LarkCallContext& ctx,
                                                                                const LarkRouteContext& rc) {
  const std::string chat = TrimUnicodeSpace(rc.ChatID);
  if (!chat.empty() && IsLarkDirectChatType(rc.ChatType)) return CreateDirectBotSessionForMessage(ctx, rc);
  std::string name = kImplicitSessionName;
  if (!chat.empty() && EqualIgnoringASCIICase(TrimUnicodeSpace(rc.ChatType), "group")) {
    if (auto metadata = bridge_->ChatMetadataSeam()) {
      auto got = metadata(ctx, rc.ChatID);
      if (!got) {
        log::Printf("lark chat sessions could not resolve implicit group name chat={}: {}", rc.ChatID,
                    got.error().message());
      } else if (std::string chatName = TrimUnicodeSpace(got->ChatName); !chatName.empty()) {
        name = chatName;
      }
    }
  }
  return CreateLarkSessionForMessage(ctx, name, rc);
}

session::SessionOutcome LarkMessageRouter::CreateDirectBotSessionForMessage(const LarkCallContext& ctx,
                                                                            const LarkRouteContext& rc) {
  if (!manager_) return made({}, Error::New("session manager is unavailable"));
  std::string name = bridge_->Settings().DefaultStartSessionName();
  if (TrimUnicodeSpace(name).empty()) name = kDirectSessionName;
  session::SessionOutcome created = createdOrError(manager_->CreateSession(ctx.Ctx, name));
  if (created.err) return created;
  session::Session s = created.session;
  if (auto rt = manager_->GetRuntime(s.ID)) rt->SetNotificationMentionOpenID(rc.NotificationMentionOpenID());
  auto bound = bindSessionToLarkChat(ctx, rc.ChatID, s);
  if (!bound) return made(s, bound.error());
  recordAgentLarkContext(*bound, rc);
  log::Printf("lark chat sessions bound direct bot chat session={} chat={}", s.ID, rc.ChatID);
  return made(*bound, enableLarkSessionNotifications(ctx, *bound));
}

session::SessionOutcome LarkMessageRouter::CreateLarkSessionForMessage(const LarkCallContext& ctx,
                                                                       const std::string& name,
                                                                       const LarkRouteContext& rc) {
  if (!manager_) return made({}, Error::New("session manager is unavailable"));
  session::SessionOutcome created = createdOrError(manager_->CreateSession(ctx.Ctx, name));
  if (created.err) return created;
  session::Session s = created.session;
  auto holdCardsForChat = [&] {
    if (auto rt = manager_->GetRuntime(s.ID)) {
      rt->RequireLarkChatForNotifications();
      rt->SetNotificationMentionOpenID(rc.NotificationMentionOpenID());
    }
  };

  // Binding the message's own chat wants exactly "group": a topic group's
  // session lives in a chat of its own.
  if (!rc.ChatID.empty() && rc.ChatType == "group") {
    holdCardsForChat();
    auto bound = bindSessionToLarkChat(ctx, rc.ChatID, s);
    if (!bound) return made(s, bound.error());
    recordAgentLarkContext(*bound, rc);
    return made(*bound, enableLarkSessionNotifications(ctx, *bound));
  }

  const auto& createChat = bridge_->Seams().createChat;
  if (!rc.SenderOpenID.empty() && createChat) {
    holdCardsForChat();
    log::Printf("lark chat sessions creating dedicated chat session={} name={} owner={}", s.ID, QuoteText(s.Name),
                rc.SenderOpenID);
    auto chat = createChat(ctx, s.ID, s.Name, rc.SenderOpenID);
    if (!chat) {
      log::Printf("lark chat sessions failed to create session chat session={} name={}: {}", s.ID, QuoteText(s.Name),
                  chat.error().message());
      return made(s);
    }
    const std::string chatID = TrimUnicodeSpace(*chat);
    if (chatID.empty()) {
      log::Printf("lark chat sessions failed to create session chat session={} name={}: empty chat id", s.ID,
                  QuoteText(s.Name));
      return made(s);
    }
    auto bound = bindSessionToLarkChat(ctx, chatID, s);
    if (!bound) return made(s, bound.error());
    log::Printf("lark chat sessions bound session={} to lark chat={}", s.ID, chatID);
    recordAgentLarkContext(*bound, rc);
    if (const auto& send = bridge_->Seams().sendChatText) {
      const std::string intro = "已创建会话 " + s.Name + "（" + s.ID + "）。之后直接在这个对话里发消息。";
      if (Error err = send(ctx, chatID, intro)) {
        log::Printf("lark chat sessions failed to send session chat intro session={} chat={}: {}", s.ID, chatID,
                    err.message());
      }
    }
    return made(*bound, enableLarkSessionNotifications(ctx, *bound));
  }

  log::Printf(
      "lark chat sessions skipped dedicated chat creation session={} name={} reason=missing_sender_or_creator "
      "sender={}",
      s.ID, QuoteText(s.Name), QuoteText(rc.SenderOpenID));
  recordAgentLarkContext(s, rc);
  return made(s, enableLarkSessionNotifications(ctx, s));
}

Result<session::Session> LarkMessageRouter::bindSessionToLarkChat(const LarkCallContext& ctx,
                                                                  const std::string& chat_id,
                                                                  const session::Session& s) {
  session::SessionOutcome out = manager_->BindLarkChat(ctx.Ctx, s.ID, chat_id);
  if (out.err) return out.err;
  if (!out.found) return s;
  if (TrimUnicodeSpace(out.session.LarkTopicRootID).empty()) {
    Registry()->RememberChat(TrimUnicodeSpace(chat_id), s.ID);
  }
  return out.session;
}

Result<session::Session> LarkMessageRouter::enableLarkSessionNotifications(const LarkCallContext& ctx,
                                                                           const session::Session& s) {
  session::SessionOutcome out = manager_->UpdateNotifyOnWaiting(ctx.Ctx, s.ID, true);
  if (out.err) return out.err;
  if (!out.found) return s;
  manager_->EnsureBrowser(s.ID);
  return out.session;
}

void LarkMessageRouter::recordAgentLarkContext(const session::Session& s, const LarkRouteContext& rc) {
  if (!manager_ || TrimUnicodeSpace(s.ID).empty()) return;
  const std::string boundChat = TrimUnicodeSpace(s.LarkChatID);
  const std::string messageChat = TrimUnicodeSpace(rc.ChatID);
  session::LarkAgentContext c;
  c.SessionID = s.ID;
  c.SessionName = s.Name;
  c.ChatID = boundChat.empty() ? messageChat : boundChat;
  c.ChatType = TrimUnicodeSpace(rc.ChatType);
  // The session lives in another chat than the message came from: its own group.
  if (!boundChat.empty() && !messageChat.empty() && boundChat != messageChat) c.ChatType = "group";
  c.LatestMessageID = TrimUnicodeSpace(rc.MessageID);
  c.LatestParentID = TrimUnicodeSpace(rc.ParentID);
  c.LatestRootID = TrimUnicodeSpace(rc.RootID);
  c.LatestSenderID = TrimUnicodeSpace(rc.SenderOpenID);
  c.LatestMessageTime = rc.CreatedAt;
  if (c.LatestMessageTime == TimePoint{} && !c.LatestMessageID.empty()) c.LatestMessageTime = Now();
  c.UpdatedAt = Now();
  manager_->RecordLarkAgentContext(s.ID, c);
}

void LarkMessageRouter::applyRouteNotificationSettings(const std::shared_ptr<session::RuntimeSession>& rt,
                                                       const LarkRouteContext& rc) {
  // A sender that is not a person clears the mention rather than naming an app.
  if (!rc.SenderOpenID.empty()) rt->SetNotificationMentionOpenID(rc.NotificationMentionOpenID());
  rt->SetNotificationAssistantName(rc.AssistantName);
}

LarkRouteRuntime LarkMessageRouter::EnsureRouteRuntime(const LarkCallContext& ctx, const std::string& session_id,
                                                       const LarkRouteContext& rc) {
  LarkRouteRuntime out;
  if (!manager_ || TrimUnicodeSpace(session_id).empty()) return out;
  if (auto rt = manager_->GetRuntime(session_id)) {
    out.Record = rt->Snapshot();
    recordAgentLarkContext(out.Record, rc);
    applyRouteNotificationSettings(rt, rc);
    out.Runtime = std::move(rt);
    out.Ok = true;
    return out;
  }
  session::RecoverReply revived = manager_->RecoverRuntime(ctx.Ctx, session_id);
  if (revived.err) {
    out.Err = revived.err;
    return out;
  }
  if (!revived.ok()) return out;
  out.Record = revived.session;
  out.Runtime = revived.runtime;
  out.Ok = true;
  if (!TrimUnicodeSpace(rc.ChatID).empty() && TrimUnicodeSpace(out.Record.LarkTopicRootID).empty()) {
    Registry()->RememberChat(TrimUnicodeSpace(rc.ChatID), out.Record.ID);
  }
  recordAgentLarkContext(out.Record, rc);
  applyRouteNotificationSettings(out.Runtime, rc);
  if (out.Record.LastMode == SessionMode::kAgent &&
      !TrimUnicodeSpace(out.Record.LastAgentResumeCommand).empty()) {
    std::this_thread::sleep_for(kAgentResumeSettle);
  }
  return out;
}

}  // namespace kivo::lark
