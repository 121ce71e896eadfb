// A person's conversation with the developer: a session named after both,
// bound to a group of the two (made here, or the person's existing group when
// only the session was lost), in mention mode, its binding stored.

#include "common/log.h"
#include "common/strings.h"
#include "lark/contact_texts.h"
#include "lark/message_router.h"
#include "session/manager.h"

namespace kivo::lark {

namespace {

// A session that could not be set up for its group is not left behind; the
// caller's context may already be ending, the clean-up must not.
void deleteUnusedSession(session::Manager& manager, const std::string& session_id) {
  if (Error err = manager.DeleteSession(Context::Background(), session_id)) {
    log::Printf("lark contact session cleanup failed session={}: {}", session_id, err.message());
  }
}

}  // namespace

std::string LarkMessageRouter::larkUserDisplayNameOrOpenID(const LarkCallContext& ctx, const std::string& open_id) {
  const std::string id = TrimUnicodeSpace(open_id);
  if (id.empty()) return kUnknownUserName;
  const auto& fetch = bridge_->Seams().fetchUserDisplayName;
  if (!fetch) return id;
  auto name = fetch(ctx, id);
  if (!name) {
    log::Printf("lark contact display name lookup failed open_id={}: {}", id, name.error().message());
    return id;
  }
  std::string trimmed = TrimUnicodeSpace(*name);
  if (trimmed.empty()) {
    log::Printf("lark contact display name lookup returned empty name open_id={}", id);
    return id;
  }
  return trimmed;
}

Result<LarkMessageRouter::ContactSession> LarkMessageRouter::newContactSession(const LarkCallContext& ctx,
                                                                               const std::string& person_open_id) {
  if (!manager_) return Error::New("session manager is unavailable");
  ContactSession out;
  out.PersonName = larkUserDisplayNameOrOpenID(ctx, person_open_id);
  out.Name = LarkContactConversationName(out.PersonName,
                                         larkUserDisplayNameOrOpenID(ctx, bridge_->Settings().DeveloperOpenID()));
  session::SessionOutcome made = manager_->CreateSession(ctx.Ctx, out.Name);
  if (made.err) return made.err;
  if (made.session.ID.empty()) return Error::New("session was not created");
  out.Record = made.session;
  out.Runtime = manager_->GetRuntime(out.Record.ID);
  if (!out.Runtime) return Error::New(kContactSessionNotLiveText);
  // Its cards wait for the group, and then name the person.
  out.Runtime->RequireLarkChatForNotifications();
  out.Runtime->SetNotificationMentionOpenID(person_open_id);
  return out;
}

Result<session::Session> LarkMessageRouter::settleContactSession(const LarkCallContext& ctx, session::Session s) {
  // In the group only messages that mention the bot reach the session, and
  // the person does not get the developer's powers.
  if (auto out = manager_->UpdateLarkMentionMode(ctx.Ctx, s.ID, true); !out.err && out.found) s = out.session;
  if (auto out = manager_->UpdateDeveloperMode(ctx.Ctx, s.ID, false); !out.err && out.found) s = out.session;
  return enableLarkSessionNotifications(ctx, s);
}

Result<LarkMessageRouter::ContactConversation> LarkMessageRouter::createContactConversation(
    const LarkCallContext& ctx, const std::string& person_open_id,
    const std::optional<session::LarkContactBinding>& previous) {
  auto made = newContactSession(ctx, person_open_id);
  if (!made) return made.error();
  session::Session s = made->Record;
  auto rt = made->Runtime;
  const std::string& personName = made->PersonName;
  const std::string& name = made->Name;
  const std::string developer = bridge_->Settings().DeveloperOpenID();

  const auto& createChat = bridge_->Seams().createContactChat;
  if (!createChat) {
    deleteUnusedSession(*manager_, s.ID);
    return Error::New(std::string(kContactChatFailedText) + "no chat creator");
  }
  auto chat = createChat(ctx, s.ID, name, UniqueNonEmptyStrings({person_open_id, developer}));
  if (!chat) {
    deleteUnusedSession(*manager_, s.ID);
    return Error::WithCause(kContactChatFailedText + chat.error().message(), chat.error());
  }
  const std::string chatID = TrimUnicodeSpace(*chat);
  if (chatID.empty()) {
    deleteUnusedSession(*manager_, s.ID);
    return Error::New(kContactChatEmptyIDText);
  }
  auto bound = bindSessionToLarkChat(ctx, chatID, s);
  if (!bound) {
    deleteUnusedSession(*manager_, s.ID);
    return bound.error();
  }
  auto settled = settleContactSession(ctx, *bound);
  if (!settled) return settled.error();
  s = *settled;

  const TimePoint now = Now();
  session::LarkContactBinding b;
  b.SenderOpenID = person_open_id;
  b.DisplayName = personName;
  b.ChatID = chatID;
  b.SessionID = s.ID;
  b.Active = true;
  b.CreatedAt = previous && previous->CreatedAt != TimePoint{} ? previous->CreatedAt : now;
  b.UpdatedAt = now;
  if (Error err = manager_->UpsertLarkContactBinding(ctx.Ctx, b)) return err;
  log::Printf("lark contact conversation created session={} chat={} sender={}", s.ID, chatID, person_open_id);

  if (const auto& send = bridge_->Seams().sendChatText) {
    if (Error err = send(ctx, chatID, LarkContactIntroText(personName))) {
      log::Printf("lark contact intro failed session={} chat={}: {}", s.ID, chatID, err.message());
    }
  }
  return ContactConversation{s, rt, b};
}

Result<LarkMessageRouter::ContactConversation> LarkMessageRouter::rebindContactConversation(
    const LarkCallContext& ctx, const session::LarkContactBinding& binding) {
  auto made = newContactSession(ctx, binding.SenderOpenID);
  if (!made) return made.error();
  session::Session s = made->Record;
  auto rt = made->Runtime;
  const std::string& personName = made->PersonName;

  // The group stays; from here on any failure keeps the new session, which
  // the group's own messages then reach.
  auto bound = bindSessionToLarkChat(ctx, binding.ChatID, s);
  if (!bound) return bound.error();
  auto settled = settleContactSession(ctx, *bound);
  if (!settled) return settled.error();
  s = *settled;

  session::LarkContactBinding b = binding;
  b.DisplayName = personName;
  b.SessionID = s.ID;
  b.Active = true;
  b.UpdatedAt = Now();
  if (Error err = manager_->UpsertLarkContactBinding(ctx.Ctx, b)) return err;
  log::Printf("lark contact conversation rebound session={} chat={} sender={}", s.ID, b.ChatID, b.SenderOpenID);
  return ContactConversation{s, rt, b};
}

}  // namespace kivo::lark
