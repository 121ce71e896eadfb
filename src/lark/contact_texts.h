#pragma once
// The names and texts of the contact assistant: what a person's group with the
// developer is called, who its members are, and what is posted into it.

#include <string>
#include <vector>

#include "lark/message_content.h"

namespace kivo::lark {

inline constexpr const char* kUnknownUserName = "未知用户";
inline constexpr const char* kContactSessionNotLiveText = "联系人会话未启动";
inline constexpr const char* kContactChatFailedText = "创建联系人群聊失败: ";
inline constexpr const char* kContactChatEmptyIDText = "创建联系人群聊失败：飞书未返回群聊 ID";

// "<person>和<developer>的会话", each name trimmed, a blank one "未知用户".
std::string LarkContactConversationName(const std::string& person_name, const std::string& developer_name);
// Trimmed, blank ones and repeats dropped, first occurrences in their order.
std::vector<std::string> UniqueNonEmptyStrings(const std::vector<std::string>& values);
// What is relayed for a message: its text trimmed, or for attachments alone
// "发送了 图片" / "发送了 文件" after the first one's kind.
std::string LarkContactRelayedText(const std::string& text, const std::vector<LarkAttachmentRef>& attachments);
// "<name>：<text>" (a full-width colon).
std::string LarkContactRelayLine(const std::string& display_name, const std::string& text);
// The group's first message, naming the person.
std::string LarkContactIntroText(const std::string& display_name);

}  // namespace kivo::lark
