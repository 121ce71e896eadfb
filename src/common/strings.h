#pragma once
// Case and white space in text. Each function names the set it works with:
// ASCII letters only, ASCII white space, or Unicode White_Space.

#include <string>
#include <string_view>

namespace kivo {

// Whether a and b are equal with ASCII letters compared without case; every
// other byte must match exactly (as header names and tokens are compared).
bool EqualIgnoringASCIICase(std::string_view a, std::string_view b);
// s with the ASCII letters A-Z lowered; every other byte as it is.
std::string ToLowerASCII(std::string_view s);

// Space, tab, line feed, vertical tab, form feed and carriage return.
inline bool IsASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The part of IsUnicodeSpace above ASCII; false for every ASCII character.
bool IsNonASCIIUnicodeSpace(char32_t c);
// Unicode White_Space (tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Inline: it runs for every pasted character.
inline bool IsUnicodeSpace(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return IsNonASCIIUnicodeSpace(c);
}

// Whether s is not empty and holds only the digits 0-9.
bool IsASCIIDigits(std::string_view s);

// s without ASCII white space at either end.
std::string TrimASCIISpace(std::string_view s);

// UTF-8 text without Unicode white space at either end; an invalid byte is
// never white space. The view form points into text; the other owns a copy.
std::string_view TrimUnicodeSpaceView(std::string_view text);
std::string TrimUnicodeSpace(std::string_view text);
// The same for decoded text.
std::u32string_view TrimUnicodeSpace(std::u32string_view text);

// UTF-8 text without the characters of set at the start, the end, or both.
std::string_view TrimLeftChars(std::string_view text, std::u32string_view set);
std::string_view TrimRightChars(std::string_view text, std::u32string_view set);
std::string_view TrimChars(std::string_view text, std::u32string_view set);

// An address or path without its trailing slashes ("http://h/" -> "http://h").
std::string TrimTrailingSlashes(std::string_view text);

}  // namespace kivo
