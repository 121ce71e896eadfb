/*
 * Provides the error values of the agent context, merges two states of a chat context and turns
 * contexts and messages into JSON. The JSON functions nest: a page holds its context, which holds
 * the bot's identity, next to a list of messages with their attachments. No function here takes a
 * lock.
 */
#include "session/lark_agent_context.h"

namespace kivo::session {

// Built on the first call, which C++ makes thread-safe, then returned by reference, so callers
// share one value.
const Error& ErrInvalidAgentContextToken() {
  static const Error e = Error::New("invalid agent context token");
  return e;
}

const Error& ErrSessionNotBoundToLarkChat() {
  static const Error e = Error::New("session is not bound to a Feishu chat");
  return e;
}

const Error& ErrLarkContextServiceUnavailable() {
  static const Error e = Error::New("Feishu context service is unavailable");
  return e;
}

namespace {

// A time is never left out: an unset one is written as the zero instant.
std::string Instant(TimePoint t) { return FormatRFC3339(t); }

}  // namespace

// next is a copy that is filled in and returned. Self, the session fields, the topic root, the
// thread and UpdatedAt come from next even when they are empty.
LarkAgentContext MergeLarkAgentContext(const LarkAgentContext& earlier, LarkAgentContext next) {
  if (next.ChatID.empty()) next.ChatID = earlier.ChatID;
  if (next.ChatName.empty()) next.ChatName = earlier.ChatName;
  if (next.ChatType.empty()) next.ChatType = earlier.ChatType;
  // The latest message is one unit: a record without one (a session created
  // in a chat, say) must not pair an earlier message with a new parent.
  if (next.LatestMessageID.empty()) {
    // If earlier has message m1 under parent p1, and next has parent p2 but no message id, the
    // result is m1 under p1; p2 is dropped.
    next.LatestMessageID = earlier.LatestMessageID;
    next.LatestParentID = earlier.LatestParentID;
    next.LatestRootID = earlier.LatestRootID;
    next.LatestSenderID = earlier.LatestSenderID;
    next.LatestMessageTime = earlier.LatestMessageTime;
  }
  return next;
}

Json LarkAgentIdentityToJson(const LarkAgentIdentity& id) {
  Json j = Json::object();
  JsonPutText(j, "bot_id", id.BotID);
  JsonPutText(j, "bot_name", id.BotName);
  j["app_id"] = id.AppID;
  JsonPutText(j, "app_name", id.AppName);
  return j;
}

Json LarkAgentContextToJson(const LarkAgentContext& c) {
  Json j = Json::object();
  j["self"] = LarkAgentIdentityToJson(c.Self);
  j["session_id"] = c.SessionID;
  j["session_name"] = c.SessionName;
  j["chat_id"] = c.ChatID;
  j["chat_name"] = c.ChatName;
  JsonPutText(j, "chat_type", c.ChatType);
  JsonPutText(j, "topic_root_id", c.TopicRootID);
  JsonPutText(j, "thread_id", c.ThreadID);
  JsonPutText(j, "latest_message_id", c.LatestMessageID);
  JsonPutText(j, "latest_parent_id", c.LatestParentID);
  JsonPutText(j, "latest_root_id", c.LatestRootID);
  JsonPutText(j, "latest_sender_id", c.LatestSenderID);
  j["latest_message_time"] = Instant(c.LatestMessageTime);
  j["updated_at"] = Instant(c.UpdatedAt);
  return j;
}

Json LarkChatMessageToJson(const LarkChatMessage& m) {
  Json j = Json::object();
  j["message_id"] = m.MessageID;
  JsonPutText(j, "parent_id", m.ParentID);
  JsonPutText(j, "root_id", m.RootID);
  JsonPutText(j, "thread_id", m.ThreadID);
  j["message_type"] = m.MessageType;
  JsonPutText(j, "text", m.Text);
  JsonPutText(j, "sender_id", m.SenderID);
  JsonPutText(j, "sender_type", m.SenderType);
  j["created_at"] = Instant(m.CreatedAt);
  j["updated_at"] = Instant(m.UpdatedAt);
  // Written only for a deleted message, so a reader must take a missing key as false.
  if (m.Deleted) j["deleted"] = true;
  // A message without attachments has no such key, rather than an empty array.
  if (!m.Attachments.empty()) {
    Json list = Json::array();
    for (const auto& a : m.Attachments) {
      Json aj = Json::object();
      aj["kind"] = a.Kind;
      JsonPutText(aj, "key", a.Key);
      JsonPutText(aj, "name", a.Name);
      list.push_back(std::move(aj));
    }
    j["attachments"] = std::move(list);
  }
  return j;
}

Json LarkChatMessagePageToJson(const LarkChatMessagePage& p) {
  Json j = Json::object();
  j["context"] = LarkAgentContextToJson(p.Context);
  // Starting from an array makes a page without messages give [] and not null.
  Json list = Json::array();
  for (const auto& m : p.Messages) list.push_back(LarkChatMessageToJson(m));
  j["messages"] = std::move(list);
  // Taken from the page, not counted from Messages: the two agree only if whoever fills the page
  // sets both.
  j["count"] = p.Count;
  return j;
}

}  // namespace kivo::session
