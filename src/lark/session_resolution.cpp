// Which session a chat message is for: its topic thread's, the chat's, the
// one whose card or input it replies to, the one its text names, or, from
// outside any chat, the one notified last.

#include <regex>

#include "common/log.h"
#include "common/strings.h"
#include "lark/message_router.h"
#include "session/manager.h"

namespace kivo::lark {

namespace {

// The first "sess-" and ASCII digits anywhere in the text, also inside a word.
std::string sessionIDInText(const std::string& text) {
  static const std::regex& pattern = *new std::regex("sess-[0-9]+");
  std::smatch m;
  return std::regex_search(text, m, pattern) ? m.str() : std::string();
}

}  // namespace

std::string LarkMessageRouter::ResolveSessionID(const LarkCallContext& ctx, const std::string& text,
                                                const LarkRouteContext& rc) {
  return resolveSession(ctx, text, rc).SessionID;
}

bool LarkMessageRouter::sessionIsActive(const LarkCallContext& ctx, const std::string& session_id) {
  if (!manager_) return false;
  auto got = manager_->GetSession(ctx.Ctx, session_id);
  return got && got->found && got->value.Active();
}

LarkMessageRouter::Resolution LarkMessageRouter::resolveSession(const LarkCallContext& ctx, const std::string& text,
                                                                const LarkRouteContext& rc) {
  auto registry = Registry();
  const std::string chat = TrimUnicodeSpace(rc.ChatID);

  // A message in a topic thread belongs to the topic's session and to
  // nothing else.
  if (!TrimUnicodeSpace(rc.ThreadID).empty()) {
    if (!rc.TopicSessionID.empty()) return {rc.TopicSessionID, false};
    auto topic = FindTopicSession(ctx, rc.ChatID, rc.RootID, rc.ThreadID);
    return {topic ? topic->ID : std::string(), false};
  }

  if (!chat.empty()) {
    if (auto [sid, found] = registry->LookupChat(chat); found) {
      if (sessionIsActive(ctx, sid)) return {sid, false};
      registry->ForgetChat(chat, sid);
      log::Printf("lark session resolution ignored stale chat route chat={} session={}", chat, sid);
    }
  }

  if (manager_ && !chat.empty()) {
    auto bound = manager_->FindSessionByLarkChatID(ctx.Ctx, chat);
    if (bound && bound->found && bound->value.Active()) {
      registry->RememberChat(chat, bound->value.ID);
      return {bound->value.ID, false};
    }
  }

  auto isTopicSession = [&](const std::string& sid) {
    if (!manager_) return false;
    auto got = manager_->GetSession(ctx.Ctx, sid);
    return got && got->found && !TrimUnicodeSpace(got->value.LarkTopicRootID).empty();
  };
  // Steps past the chat's own session reach one from outside it; whether the
  // sender may do that is the router's question. A session is this chat's
  // when it is bound to it or the chat leads to it (its own group was made
  // from here).
  auto fromAnotherChat = [&](const std::string& sid) {
    if (chat.empty()) return true;
    if (auto [routed, found] = registry->LookupChat(chat); found && routed == sid) return false;
    if (!manager_) return true;
    auto got = manager_->GetSession(ctx.Ctx, sid);
    return !(got && got->found && TrimUnicodeSpace(got->value.LarkChatID) == chat);
  };

  if (auto [sid, found] = registry->Lookup({rc.ParentID, rc.RootID}); found && !sid.empty()) {
    if (!chat.empty() && isTopicSession(sid)) return {};
    return {sid, fromAnotherChat(sid)};
  }

  if (std::string named = sessionIDInText(text); !named.empty()) {
    if (!chat.empty() && isTopicSession(named)) return {};
    return {named, fromAnotherChat(named)};
  }

  if (chat.empty() || (!IsLarkGroupChatType(rc.ChatType) && !IsLarkDirectChatType(rc.ChatType))) {
    std::string latest = registry->LatestNotifiedSessionID();
    if (latest.empty()) return {};
    return {latest, fromAnotherChat(latest)};
  }
  return {};
}

}  // namespace kivo::lark
