/*
 * Compares, lowers and trims text without consulting a locale. The UTF-8 trims share two
 * templates, one for each end, that decode a character at a time and stop at the first one that is
 * invalid or that the passed predicate keeps. Results of type string_view point into the caller's
 * text, which must outlive them.
 */
#include "common/strings.h"

#include "common/utf8.h"

namespace kivo {

namespace {

// Bytes of multi-byte UTF-8 characters lie outside A-Z, so lowering leaves them whole.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// text without the leading, then the trailing, characters for which drop holds.
template <typename Drop>
std::string_view TrimLeftIf(std::string_view text, Drop drop) {
  size_t i = 0;
  while (i < text.size()) {
    const UTF8Char c = DecodeUTF8Char(text, i);
    // Valid is tested first, so an invalid byte ends the trim whatever code comes with it.
    if (!c.Valid || !drop(c.Code)) break;
    i += c.Size;
  }
  return text.substr(i);
}

template <typename Drop>
std::string_view TrimRightIf(std::string_view text, Drop drop) {
  // The emptiness test must come first: DecodeLastUTF8Char starts from size() - 1.
  while (!text.empty()) {
    const UTF8Char c = DecodeLastUTF8Char(text);
    if (!c.Valid || !drop(c.Code)) break;
    text.remove_suffix(c.Size);
  }
  return text;
}

}  // namespace

bool EqualIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool IsNonASCIIUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, lies just past this range and is not white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsASCIIDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string TrimASCIISpace(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsASCIISpace(s[b])) ++b;
  while (e > b && IsASCIISpace(s[e - 1])) --e;
  // For text that is all white space b has reached e, so the second loop does not run and the
  // result is empty.
  return std::string(s.substr(b, e - b));
}

std::string_view TrimUnicodeSpaceView(std::string_view text) {
  return TrimRightIf(TrimLeftIf(text, IsUnicodeSpace), IsUnicodeSpace);
}

std::string TrimUnicodeSpace(std::string_view text) {
  return std::string(TrimUnicodeSpaceView(text));
}

std::u32string_view TrimUnicodeSpace(std::u32string_view text) {
  size_t start = 0;
  while (start < text.size() && IsUnicodeSpace(text[start])) ++start;
  size_t end = text.size();
  while (end > start && IsUnicodeSpace(text[end - 1])) --end;
  return text.substr(start, end - start);
}

std::string_view TrimLeftChars(std::string_view text, std::u32string_view set) {
  return TrimLeftIf(text, [set](char32_t c) { return set.find(c) != std::u32string_view::npos; });
}

std::string_view TrimRightChars(std::string_view text, std::u32string_view set) {
  return TrimRightIf(text, [set](char32_t c) { return set.find(c) != std::u32string_view::npos; });
}

std::string_view TrimChars(std::string_view text, std::u32string_view set) {
  return TrimRightChars(TrimLeftChars(text, set), set);
}

// Text made of slashes alone, such as "/", comes out empty.
std::string TrimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace kivo
