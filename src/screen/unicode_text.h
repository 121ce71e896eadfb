#pragma once
// Unicode-aware text helpers for screen text beyond common/strings.h. Screen
// rows are UTF-8, but a terminal may split or mangle a character, so a byte
// that does not start a valid UTF-8 sequence reads as one U+FFFD (see
// common/utf8.h) and is never white space.

#include <string>
#include <string_view>
#include <vector>

namespace kivo::screen {

// Unicode format characters (general category Cf).
bool IsFormatRune(char32_t rune);

// Whether the text is empty or Unicode white space only.
bool IsBlank(std::string_view text);
// Every rune lower-cased; bytes that are not valid UTF-8 are kept as they are.
std::string ToLowerUnicode(std::string_view text);
// The words of the text (split at white space runs) joined by single spaces.
std::string CollapseWhiteSpace(std::string_view text);

bool Contains(std::string_view text, std::string_view part);
bool StartsWithAny(std::string_view text, const std::vector<std::string_view>& prefixes);

}  // namespace kivo::screen
