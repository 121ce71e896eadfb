/*
 * Walks the text once and builds its quoted form, taking ASCII byte by byte and anything from 0x80
 * up as whole UTF-8 characters. Valid characters are copied unchanged, so non-English text stays
 * readable.
 */
#include "common/quoted_text.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace kivo {

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const UTF8Char ch = DecodeUTF8Char(s, i);
      if (ch.Valid) {
        out.append(s.substr(i, ch.Size));
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
      i += ch.Size;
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
        // Control characters without a short escape, and DEL (0x7f), become two hex digits: an
        // escape byte of 27 is written as \x1b.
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

}  // namespace kivo
