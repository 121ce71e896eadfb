#include "lark/chat_history.h"

#include <charconv>
#include <chrono>

#include "common/strings.h"
#include "lark/message_content.h"

namespace kivo::lark {
namespace {

std::string TrimmedJsonText(const Json& j, const char* key) { return TrimUnicodeSpace(JsonText(j, key)); }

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
  m.MessageType = TrimmedJsonText(item, "msg_type");
  std::string content;
  if (const Json& body = JsonObjectMember(item, "body"); body.contains("content") && body["content"].is_string()) {
    content = body["content"].get<std::string>();
  }
  LarkExtractedContent extracted = ExtractLarkIncomingMessage(content, m.MessageType);
  m.MessageID = TrimmedJsonText(item, "message_id");
  m.ParentID = TrimmedJsonText(item, "parent_id");
  m.RootID = TrimmedJsonText(item, "root_id");
  m.ThreadID = TrimmedJsonText(item, "thread_id");
  m.Text = TrimUnicodeSpace(extracted.Text);
  if (item.is_object()) {
    auto del = item.find("deleted");
    m.Deleted = del != item.end() && del->is_boolean() && del->get<bool>();
  }
  m.CreatedAt = ParseLarkMillisecondTime(TrimmedJsonText(item, "create_time"));
  m.UpdatedAt = ParseLarkMillisecondTime(TrimmedJsonText(item, "update_time"));
  if (const Json& sender = JsonObjectMember(item, "sender"); !sender.empty()) {
    m.SenderID = TrimmedJsonText(sender, "id");
    m.SenderType = TrimmedJsonText(sender, "sender_type");
  }
  for (const auto& ref : extracted.Attachments) m.Attachments.push_back({ref.Kind, ref.Key, ref.Name});
  if (m.Text.empty() && !m.Deleted) m.Text = LarkMessageTypePlaceholder(m.MessageType);
  return m;
}

}  // namespace kivo::lark
