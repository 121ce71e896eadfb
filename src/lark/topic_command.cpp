#include "lark/topic_command.h"

#include "common/strings.h"
#include "common/utf8.h"

namespace kivo::lark {

namespace {

// The text split at runs of white space.
std::vector<std::u32string> words(const std::string& text) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : DecodeUTF8(text)) {
    if (IsUnicodeSpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

LarkTopicCommand ParseLarkTopicCommand(const std::string& text) {
  const std::u32string body = DecodeUTF8(TrimUnicodeSpace(text));
  size_t end = 0;
  while (end < body.size() && !IsUnicodeSpace(body[end])) ++end;
  const std::u32string first = body.substr(0, end);
  if (first != U"/t" && first != U"/topic") return {};
  return {TrimUnicodeSpace(EncodeUTF8(std::u32string_view(body).substr(end))), true};
}

std::string LarkTopicTitle(const std::string& text) {
  std::u32string title;
  for (const auto& w : words(text)) {
    if (!title.empty()) title.push_back(U' ');
    title += w;
  }
  if (title.empty()) return kUntitledTopicTitle;
  if (title.size() > 10) return EncodeUTF8(std::u32string_view(title).substr(0, 10)) + "...";
  return EncodeUTF8(title);
}

}  // namespace kivo::lark
