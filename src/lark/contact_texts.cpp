// The contact assistant's names and texts.

#include "lark/contact_texts.h"

#include "common/strings.h"

namespace kivo::lark {

namespace {

std::string nameOrUnknown(const std::string& name) {
  std::string t = TrimUnicodeSpace(name);
  return t.empty() ? std::string(kUnknownUserName) : t;
}

}  // namespace

std::string LarkContactConversationName(const std::string& person_name, const std::string& developer_name) {
  return nameOrUnknown(person_name) + "和" + nameOrUnknown(developer_name) + "的会话";
}

std::vector<std::string> UniqueNonEmptyStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string t = TrimUnicodeSpace(v);
    if (t.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == t;
    if (!seen) out.push_back(std::move(t));
  }
  return out;
}

std::string LarkContactRelayedText(const std::string& text, const std::vector<LarkAttachmentRef>& attachments) {
  std::string t = TrimUnicodeSpace(text);
  if (!t.empty() || attachments.empty()) return t;
  return std::string("发送了 ") + (attachments.front().Kind == "image" ? "图片" : "文件");
}

std::string LarkContactRelayLine(const std::string& display_name, const std::string& text) {
  return display_name + "：" + text;
}

std::string LarkContactIntroText(const std::string& display_name) {
  return "Kivo 已建立与 " + display_name + " 的对话。群内默认需要 @Kivo 才会触发回复。";
}

}  // namespace kivo::lark
