#pragma once
// Raw typed input read as characters: the UTF-8 decoding, white space and the
// escape-sequence tokenising shared by the line editor and the input helpers,
// so that all of them split one text into the same keys.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::session {

inline constexpr char32_t kInputEscape = 0x1B;

// The text as code points; every byte that does not start a valid UTF-8
// sequence becomes U+FFFD on its own (the next byte is read afresh).
std::u32string DecodeInputCharacters(std::string_view raw);
// The same into out, whose storage is reused.
void DecodeInputCharacters(std::string_view raw, std::u32string& out);

void AppendUTF8(std::string& out, char32_t c);
std::string EncodeUTF8(std::u32string_view text);

// The part of IsUnicodeSpace above ASCII; false for every ASCII character.
bool IsNonAsciiUnicodeSpace(char32_t c);

// Unicode White_Space (tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Inline: it runs for every pasted character.
inline bool IsUnicodeSpace(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return IsNonAsciiUnicodeSpace(c);
}

// text without white space at either end.
std::u32string_view TrimUnicodeSpace(std::u32string_view text);

// The length in characters of the escape sequence that starts at text[at],
// which must be ESC:
//   ESC last                 -> ESC alone
//   ESC O x                  -> three characters (ESC O when O is last)
//   ESC [ ... final          -> up to the first character of code 64 to 126
//                               after the bracket, or to the end of the text
//   ESC x                    -> two characters
size_t inputEscapeSequenceLength(std::u32string_view text, size_t at);

// raw with every escape sequence removed; every other character, control
// characters included, stays (as UTF-8, invalid bytes as U+FFFD).
std::string cleanInputForRecord(std::string_view raw);

// Whether raw, its escape sequences removed, holds a line feed, a carriage
// return or a character of code 32 or above that is neither white space nor
// DEL. Cursor keys, deletion keys, Tab, other control keys and spaces alone
// leave the session as it is.
bool inputChangesSessionState(std::string_view raw);

}  // namespace kivo::session
