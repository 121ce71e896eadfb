/*
 * Shortens a text from its front, first by lines and then by UTF-8 characters.
 */
#include "cards/text_limits.h"

#include "cards/notify_settings.h"
#include "common/utf8.h"

namespace kivo::cards {

namespace {

// The last n runes (invalid bytes count as one each).
std::string_view lastRunes(std::string_view text, size_t n) {
  size_t at = text.size();
  // Steps back one whole character at a time, so the cut never falls inside a valid one.
  for (size_t k = 0; k < n && at > 0; ++k) at -= DecodeLastUTF8Char(text.substr(0, at)).Size;
  return text.substr(at);
}

}  // namespace

std::string TruncateLinesFromTail(std::string_view text, int64_t n, std::string_view prefix) {
  if (n < 1) n = 1;
  size_t at = text.size();
  int64_t seen = 0;
  while (true) {
    // A newline at index 0 leaves at as 0, where at - 1 would wrap around.
    size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    if (nl == std::string_view::npos) return std::string(text);  // n lines or fewer
    // For "a\nb\nc" and n = 2, the second newline from the end is at index 1, which leaves "b\nc".
    if (++seen == n) return std::string(prefix) + std::string(text.substr(nl + 1));
    at = nl;
  }
}

std::string TruncateForLarkWith(std::string_view text, int64_t maxLines) {
  std::string cut = TruncateLinesFromTail(text, maxLines, "");
  if (CountUTF8Chars(cut) <= kLarkTextMaxRunes) return cut;
  return std::string(kLarkTruncatedMark) +
         std::string(lastRunes(cut, kLarkTextMaxRunes - CountUTF8Chars(kLarkTruncatedMark)));
}

std::string TruncateForLark(std::string_view text) { return TruncateForLarkWith(text, LarkNotifyMaxLines()); }

}  // namespace kivo::cards
