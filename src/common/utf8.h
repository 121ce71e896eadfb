#pragma once
// The one UTF-8 reader and writer. Decoding is strict: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF. A byte that starts no
// valid sequence is one invalid byte on its own, so a stray byte never swallows
// a valid character after it; what happens to it is the caller's stated policy.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// What a whole-text decode does with a byte that starts no valid sequence.
enum class InvalidUTF8 {
  ReplaceEachByte,  // the byte reads as U+FFFD on its own; the next byte is read afresh
  Reject,           // the decode stops there and reports failure
};

// One decoded character.
struct UTF8Char {
  char32_t Code = kReplacementChar;
  size_t Size = 1;     // bytes it takes, at least 1
  bool Valid = false;  // false: a single invalid byte, Code is U+FFFD
};

// The character that starts at text[at] (at < text.size()).
UTF8Char DecodeUTF8Char(std::string_view text, size_t at);
// The character that ends text (not empty): the last valid sequence when text
// ends in one, else the last byte alone as invalid. It starts at size - Size.
UTF8Char DecodeLastUTF8Char(std::string_view text);

// The whole text as code points into out, whose storage is reused. False only
// under Reject, at the first invalid byte; out then holds the characters before it.
bool DecodeUTF8(std::string_view text, InvalidUTF8 policy, std::u32string& out);
// The whole text as code points, each invalid byte as U+FFFD (ReplaceEachByte).
std::u32string DecodeUTF8(std::string_view text);

// Characters in text, every invalid byte counting as one.
size_t CountUTF8Chars(std::string_view text);
// text as valid UTF-8: every invalid byte replaced by U+FFFD.
std::string ValidUTF8(std::string_view text);

// Encoding; a surrogate or a value above U+10FFFF is written as U+FFFD.
void AppendUTF8(std::string& out, char32_t c);
std::string EncodeUTF8(std::u32string_view text);

}  // namespace kivo
