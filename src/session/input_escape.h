#pragma once
// Raw typed input read as characters: the escape-sequence tokenising shared by
// the line editor and the input helpers, so that all of them split one text
// into the same keys. Input is decoded with common/utf8.h, every invalid byte
// as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::session {

inline constexpr char32_t kInputEscape = 0x1B;

// The length in characters of the escape sequence that starts at text[at],
// which must be ESC:
//   ESC last                 -> ESC alone
//   ESC O x                  -> three characters (ESC O when O is last)
//   ESC [ ... final          -> up to the first character of code 64 to 126
//                               after the bracket, or to the end of the text
//   ESC x                    -> two characters
size_t InputEscapeSequenceLength(std::u32string_view text, size_t at);

// raw with every escape sequence removed; every other character, control
// characters included, stays (as UTF-8, invalid bytes as U+FFFD).
std::string CleanInputForRecord(std::string_view raw);

// Whether raw, its escape sequences removed, holds a line feed, a carriage
// return or a character of code 32 or above that is neither white space nor
// DEL. Cursor keys, deletion keys, Tab, other control keys and spaces alone
// leave the session as it is.
bool InputChangesSessionState(std::string_view raw);

}  // namespace kivo::session
