#include "lark/route_context.h"

#include <charconv>

#include "common/strings.h"

namespace kivo::lark {

namespace {

// Decimal milliseconds since the epoch; zero for anything that is not a
// positive number.
TimePoint millisecondsTime(const std::string& text) {
  std::string t = TrimUnicodeSpace(text);
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || ms <= 0) return TimePoint{};
  return TimePoint{std::chrono::milliseconds(ms)};
}

}  // namespace

std::string LarkJsonText(const Json& obj, std::initializer_list<const char*> path) {
  const Json* at = &obj;
  for (const char* key : path) {
    at = JsonFind(*at, key);
    if (at == nullptr) return {};
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

std::string LarkRouteContext::NotificationMentionOpenID() const {
  const std::string type = TrimUnicodeSpace(SenderType);
  return type.empty() || type == "user" ? SenderOpenID : std::string();
}

bool LarkRouteContext::TopicReply() const { return !TrimUnicodeSpace(ThreadID).empty(); }

bool IsLarkGroupChatType(std::string_view chat_type) {
  const std::string t = ToLowerASCII(TrimUnicodeSpace(chat_type));
  return t == "group" || t == "topic_group";
}

bool IsLarkDirectChatType(std::string_view chat_type) {
  const std::string t = ToLowerASCII(TrimUnicodeSpace(chat_type));
  return t == "p2p" || t == "private";
}

LarkRouteContext RouteContextFromMessageEvent(const Json& event) {
  LarkRouteContext rc;
  const Json* message = JsonFind(event, "message");
  const Json empty = Json::object();
  const Json& m = message ? *message : empty;
  rc.MessageID = LarkJsonText(m, {"message_id"});
  rc.ParentID = LarkJsonText(m, {"parent_id"});
  rc.RootID = LarkJsonText(m, {"root_id"});
  rc.ThreadID = LarkJsonText(m, {"thread_id"});
  rc.ChatID = LarkJsonText(m, {"chat_id"});
  rc.ChatType = LarkJsonText(m, {"chat_type"});
  rc.CreatedAt = millisecondsTime(LarkJsonText(m, {"create_time"}));
  rc.SenderOpenID = LarkJsonText(event, {"sender", "sender_id", "open_id"});
  rc.SenderType = TrimUnicodeSpace(LarkJsonText(event, {"sender", "sender_type"}));
  if (const Json* mentions = JsonFind(m, "mentions"); mentions && mentions->is_array()) {
    for (const Json& one : *mentions) {
      if (!one.is_object()) continue;
      LarkMention mention;
      mention.Key = LarkJsonText(one, {"key"});
      mention.OpenID = LarkJsonText(one, {"id", "open_id"});
      mention.UserID = LarkJsonText(one, {"id", "user_id"});
      mention.UnionID = LarkJsonText(one, {"id", "union_id"});
      mention.Name = LarkJsonText(one, {"name"});
      rc.Mentions.push_back(std::move(mention));
    }
  }
  return rc;
}

LarkRouteContext RouteContextFromLegacyMessageEvent(const Json& event) {
  LarkRouteContext rc;
  rc.MessageID = LarkJsonText(event, {"open_message_id"});
  rc.ParentID = LarkJsonText(event, {"parent_id"});
  rc.RootID = LarkJsonText(event, {"root_id"});
  rc.ChatID = LarkJsonText(event, {"open_chat_id"});
  rc.ChatType = LarkJsonText(event, {"chat_type"});
  rc.SenderOpenID = LarkJsonText(event, {"open_id"});
  if (const Json* m = JsonFind(event, "is_mention"); m && m->is_boolean()) rc.Mentioned = m->get<bool>();
  return rc;
}

bool LarkMentionMatchesBot(const LarkMention& mention, const LarkBotIdentity& bot) {
  if (!mention.HasID()) return false;
  if (!bot.OpenID.empty() && bot.OpenID == TrimUnicodeSpace(mention.OpenID)) return true;
  if (!bot.UserID.empty() && bot.UserID == TrimUnicodeSpace(mention.UserID)) return true;
  if (!bot.UnionID.empty() && bot.UnionID == TrimUnicodeSpace(mention.UnionID)) return true;
  return false;
}

bool RouteContextMentionsOpenID(const std::string& open_id, const LarkRouteContext& rc) {
  const std::string want = TrimUnicodeSpace(open_id);
  if (want.empty()) return false;
  for (const auto& m : rc.Mentions) {
    if (TrimUnicodeSpace(m.OpenID) == want) return true;
  }
  return false;
}

}  // namespace kivo::lark
