#include "screen/unicode_text.h"

#include <utf8proc.h>

namespace kivo::screen {

DecodedRune decodeRune(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {c, 1};
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  if (n <= 0 || cp < 0) return {kRuneError, 1};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

void appendRune(std::string& out, char32_t rune) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(rune), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool isWhiteSpace(char32_t rune) {
  switch (rune) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  if (rune < 0x100) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(rune));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool isFormatRune(char32_t rune) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(rune)) == UTF8PROC_CATEGORY_CF;
}

namespace {

// Start of the last rune of text (text not empty): at most 3 continuation bytes back.
size_t lastRuneStart(std::string_view text) {
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  if (start + decodeRune(text, start).size != text.size()) return text.size() - 1;
  return start;
}

bool inSet(char32_t rune, std::u32string_view set) { return set.find(rune) != std::u32string_view::npos; }

template <typename Pred>
std::string_view trimLeftIf(std::string_view text, Pred pred) {
  size_t i = 0;
  while (i < text.size()) {
    DecodedRune r = decodeRune(text, i);
    if (!pred(r.rune)) break;
    i += r.size;
  }
  return text.substr(i);
}

template <typename Pred>
std::string_view trimRightIf(std::string_view text, Pred pred) {
  while (!text.empty()) {
    size_t start = lastRuneStart(text);
    if (!pred(decodeRune(text, start).rune)) break;
    text = text.substr(0, start);
  }
  return text;
}

}  // namespace

std::string_view trimLeftSpace(std::string_view text) { return trimLeftIf(text, isWhiteSpace); }

std::string_view trimSpace(std::string_view text) {
  return trimRightIf(trimLeftIf(text, isWhiteSpace), isWhiteSpace);
}

bool isBlank(std::string_view text) { return trimSpace(text).empty(); }

std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    DecodedRune r = decodeRune(text, i);
    if (r.rune == kRuneError && r.size == 1) {
      out.push_back(text[i]);
    } else {
      appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune))));
    }
    i += r.size;
  }
  return out;
}

size_t runeCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += decodeRune(text, i).size) ++n;
  return n;
}

std::string collapseWhiteSpace(std::string_view text) {
  std::string out;
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size();) {
    DecodedRune r = decodeRune(text, i);
    if (isWhiteSpace(r.rune)) {
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out.push_back(' ');
      pendingSpace = false;
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string_view trimLeftRunes(std::string_view text, std::u32string_view set) {
  return trimLeftIf(text, [set](char32_t r) { return inSet(r, set); });
}

std::string_view trimRightRunes(std::string_view text, std::u32string_view set) {
  return trimRightIf(text, [set](char32_t r) { return inSet(r, set); });
}

std::string_view trimRunes(std::string_view text, std::u32string_view set) {
  return trimRightRunes(trimLeftRunes(text, set), set);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool startsWithAny(std::string_view text, const std::vector<std::string_view>& prefixes) {
  for (std::string_view p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

}  // namespace kivo::screen
