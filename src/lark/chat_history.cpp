#include "lark/chat_history.h"

#include <charconv>
#include <chrono>

#include "common/strings.h"
#include "lark/message_content.h"

namespace kivo::lark {
namespace {

std::string textOf(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? TrimUnicodeSpace(it->get<std::string>()) : std::string();
}

const Json& objectOf(const Json& j, const char* key) {
  static const Json empty = Json::object();
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

}  // namespace

TimePoint ParseLarkMillisecondTime(const std::string& text) {
  const std::string t = TrimUnicodeSpace(text);
  std::string_view v = t;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || ms <= 0) return ZeroTime();
  return TimePoint(std::chrono::milliseconds(ms));
}

std::string LarkMessageTypePlaceholder(const std::string& message_type) {
  const std::string t = TrimUnicodeSpace(message_type);
  if (t == "file") return "[文件]";
  if (t == "audio") return "[音频]";
  if (t == "image") return "[图片]";
  if (t == "media") return "[视频]";
  if (t == "sticker") return "[表情]";
  if (t == "share_chat") return "[群名片]";
  if (t == "share_user") return "[个人名片]";
  if (t == "interactive") return "[卡片消息]";
  return "[" + t + "]";
}

session::LarkChatMessage NormalizeLarkHistoryMessage(const Json& item) {
  session::LarkChatMessage m;
  m.MessageType = textOf(item, "msg_type");
  std::string content;
  if (const Json& body = objectOf(item, "body"); body.contains("content") && body["content"].is_string()) {
    content = body["content"].get<std::string>();
  }
  LarkExtractedContent extracted = ExtractLarkIncomingMessage(content, m.MessageType);
  m.MessageID = textOf(item, "message_id");
  m.ParentID = textOf(item, "parent_id");
  m.RootID = textOf(item, "root_id");
  m.ThreadID = textOf(item, "thread_id");
  m.Text = TrimUnicodeSpace(extracted.Text);
  if (item.is_object()) {
    auto del = item.find("deleted");
    m.Deleted = del != item.end() && del->is_boolean() && del->get<bool>();
  }
  m.CreatedAt = ParseLarkMillisecondTime(textOf(item, "create_time"));
  m.UpdatedAt = ParseLarkMillisecondTime(textOf(item, "update_time"));
  if (const Json& sender = objectOf(item, "sender"); !sender.empty()) {
    m.SenderID = textOf(sender, "id");
    m.SenderType = textOf(sender, "sender_type");
  }
  for (const auto& ref : extracted.Attachments) m.Attachments.push_back({ref.Kind, ref.Key, ref.Name});
  if (m.Text.empty() && !m.Deleted) m.Text = LarkMessageTypePlaceholder(m.MessageType);
  return m;
}

}  // namespace kivo::lark
