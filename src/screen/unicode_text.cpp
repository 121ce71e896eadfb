/*
 * Handles ASCII byte by byte and decodes only other characters, advancing by the decoded size so
 * that multi-byte characters stay whole and mangled bytes pass through unchanged.
 */
#include "screen/unicode_text.h"

#include <utf8proc.h>

#include "common/strings.h"
#include "common/utf8.h"

namespace kivo::screen {

bool IsFormatRune(char32_t rune) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(rune)) == UTF8PROC_CATEGORY_CF;
}

bool IsBlank(std::string_view text) { return TrimUnicodeSpaceView(text).empty(); }

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    const UTF8Char r = DecodeUTF8Char(text, i);
    if (!r.Valid) {
      out.push_back(text[i]);
    } else {
      // The lower-case form can take a different number of UTF-8 bytes, so the result may differ
      // in length from the input.
      AppendUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.Code))));
    }
    i += r.Size;
  }
  return out;
}

std::string CollapseWhiteSpace(std::string_view text) {
  std::string out;
  bool pendingSpace = false;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (IsASCIISpace(static_cast<char>(c))) {
        // A space is owed only after a first word and written only when another word begins, so "
        // a \t b " becomes "a b" with nothing at either end.
        pendingSpace = !out.empty();
      } else {
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const UTF8Char r = DecodeUTF8Char(text, i);
    if (IsUnicodeSpace(r.Code)) {
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out.push_back(' ');
      pendingSpace = false;
      // Copies the source bytes instead of encoding the decoded rune, which would turn an invalid
      // byte into U+FFFD.
      out.append(text.substr(i, r.Size));
    }
    i += r.Size;
  }
  return out;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// An empty list gives false, but an empty prefix matches every text.
bool StartsWithAny(std::string_view text, const std::vector<std::string_view>& prefixes) {
  for (std::string_view p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

}  // namespace kivo::screen
