#include "lark/pipeline_text.h"

#include "common/strings.h"
#include "common/utf8.h"
#include "lark/message_content.h"

namespace kivo::lark {

namespace {

bool isWideSeparator(char32_t c) { return c == 0xFF5C || c == 0xFE31 || c == 0xFFE8; }

}  // namespace

std::vector<std::string> SplitLarkPipeline(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  auto flush = [&] {
    std::string piece = TrimUnicodeSpace(current);
    if (!piece.empty()) pieces.push_back(std::move(piece));
    current.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    UTF8Char c = DecodeUTF8Char(text, i);
    std::string_view bytes = text.substr(i, c.Size);
    i += c.Size;
    if (c.Valid && c.Code == '\\') {
      if (i >= text.size()) {
        current += bytes;  // a backslash at the very end stays
        break;
      }
      UTF8Char next = DecodeUTF8Char(text, i);
      std::string_view nextBytes = text.substr(i, next.Size);
      i += next.Size;
      if (!(next.Valid && next.Code == '|')) current += bytes;
      current += nextBytes;
      continue;
    }
    if (c.Valid && (c.Code == '|' || isWideSeparator(c.Code))) {
      flush();
      continue;
    }
    current += bytes;
  }
  flush();
  return pieces;
}

std::string CleanLarkMentionKeys(const std::string& text, const std::vector<LarkMention>& mentions) {
  std::string out = text;
  for (const auto& m : mentions) {
    const std::string key = TrimUnicodeSpace(m.Key);
    if (key.empty()) continue;
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) out.erase(at, key.size());
  }
  return TrimUnicodeSpace(out);
}

bool ShouldIgnoreIncomingText(const std::string& text, const std::string& ignore_prefix) {
  const std::string cleaned = CleanLarkText(text);
  if (cleaned.empty()) return false;
  const std::string prefix = TrimUnicodeSpace(ignore_prefix);
  if (prefix.empty()) return false;
  if (cleaned.size() <= prefix.size() || cleaned.compare(0, prefix.size(), prefix) != 0) return false;
  UTF8Char next = DecodeUTF8Char(cleaned, prefix.size());
  return next.Valid && IsUnicodeSpace(next.Code);
}

bool IsLarkDigitsOnly(std::string_view text) {
  const std::string t = TrimUnicodeSpace(text);
  if (t.empty()) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsLarkSlashCommand(const std::string& text, std::string_view name) {
  const std::string t = TrimUnicodeSpace(text);
  return t == "/" + std::string(name) || t == "\xEF\xBC\x8F" + std::string(name);
}

}  // namespace kivo::lark
