#pragma once
// Unicode-aware text helpers for screen text. Screen rows are UTF-8, but a
// terminal may split or mangle a character, so a byte that does not start a
// valid UTF-8 sequence reads as one rune U+FFFD and is never white space.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::screen {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune = kRuneError;
  size_t size = 1;  // bytes taken from the text, at least 1
};

// The rune that starts at byte i (i < text.size()).
DecodedRune decodeRune(std::string_view text, size_t i);
void appendRune(std::string& out, char32_t rune);

// Unicode white space: the ASCII spaces, U+0085, U+00A0 and the separators (Z*).
bool isWhiteSpace(char32_t rune);
// Unicode format characters (general category Cf).
bool isFormatRune(char32_t rune);

std::string_view trimSpace(std::string_view text);
std::string_view trimLeftSpace(std::string_view text);
bool isBlank(std::string_view text);
// Every rune lower-cased; bytes that are not valid UTF-8 are kept as they are.
std::string toLower(std::string_view text);
size_t runeCount(std::string_view text);
// The words of the text (split at white space runs) joined by single spaces.
std::string collapseWhiteSpace(std::string_view text);

// Removes every rune of set from the start, the end, or both ends.
std::string_view trimLeftRunes(std::string_view text, std::u32string_view set);
std::string_view trimRightRunes(std::string_view text, std::u32string_view set);
std::string_view trimRunes(std::string_view text, std::u32string_view set);

bool contains(std::string_view text, std::string_view part);
bool startsWithAny(std::string_view text, const std::vector<std::string_view>& prefixes);

}  // namespace kivo::screen
