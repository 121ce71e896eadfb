/*
 * Puts text in double quotes with backslash escapes, in one pass over the bytes. Sequences that
 * ValidRuneLen accepts are copied whole, other bytes from 0x80 up become \x escapes, and ASCII
 * goes through the switch, where control characters without a short escape also become \x.
 */
#include "session/go_quote.h"

#include <fmt/format.h>

namespace kivo::session {

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when the byte starts none.
size_t ValidRuneLen(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE4 >> 4 is 0xE, so 3 bytes; a continuation byte
  // such as 0x80 matches no pattern and gives 0.
  size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidRuneLen(s, i);
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        // Only this byte is consumed, so a sequence starting right after it is still recognised.
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace kivo::session
