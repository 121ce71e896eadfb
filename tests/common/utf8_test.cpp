/*
 * Checks UTF-8 decoding, encoding, counting and repair at the edges of the encoding. One table
 * drives the functions that take a whole text, so they have to agree on which bytes are invalid
 * and how many characters result. Smaller tables cover a single character read at an offset or
 * from the end, and encoding. The rule throughout is that an invalid byte yields one U+FFFD of its
 * own and decoding resumes at the very next byte.
 */
#include "common/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

constexpr char32_t R = kReplacementChar;

// One table for both policies: what ReplaceEachByte yields, and whether
// Reject accepts the text (then with the same characters).
struct DecodeCase {
  const char* name;
  std::string in;
  // Holds one R for each invalid byte, so its length is also the expected character count.
  std::u32string replaced;
  bool valid;
};

const DecodeCase kDecodeCases[] = {
    {"empty", "", U"", true},
    {"ascii", "abc\x7f", U"abc\x7f", true},
    {"two bytes", "\xC2\x80\xDF\xBF", U"\x80\u07FF", true},
    {"three bytes", "\xE0\xA0\x80\xE4\xB8\xAD\xEF\xBF\xBF", U"\u0800\u4E2D\uFFFF", true},
    {"four bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", U"\U00010000\U0010FFFF", true},
    {"last before surrogates", "\xED\x9F\xBF", U"\uD7FF", true},
    {"first after surrogates", "\xEE\x80\x80", U"\uE000", true},
    {"a real U+FFFD", "\xEF\xBF\xBD", U"\uFFFD", true},
    // Overlong forms: every byte replaced on its own.
    {"overlong slash, two bytes", "\xC0\xAF", {R, R}, false},
    {"overlong NUL, two bytes", "\xC0\x80", {R, R}, false},
    {"overlong U+007F", "\xC1\xBF", {R, R}, false},
    {"overlong slash, three bytes", "\xE0\x80\xAF", {R, R, R}, false},
    {"overlong U+07FF", "\xE0\x9F\xBF", {R, R, R}, false},
    {"overlong slash, four bytes", "\xF0\x80\x80\xAF", {R, R, R, R}, false},
    {"overlong U+FFFF", "\xF0\x8F\xBF\xBF", {R, R, R, R}, false},
    // Surrogates and values above U+10FFFF.
    {"surrogate U+D800", "\xED\xA0\x80", {R, R, R}, false},
    {"surrogate U+DFFF", "\xED\xBF\xBF", {R, R, R}, false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, false},
    {"lead byte F5", "\xF5\x80\x80\x80", {R, R, R, R}, false},
    {"lead byte FF", "\xFF", {R}, false},
    // Broken sequences never swallow the valid character after them.
    {"stray continuation", "a\x80" "b", {U'a', R, U'b'}, false},
    {"truncated at the end", "x\xE4\xB8", {U'x', R, R}, false},
    {"truncated before ascii", "\xE4\xB8z", {R, R, U'z'}, false},
    {"truncated before a character", "\xE4\xE4\xB8\xAD", {R, U'\u4E2D'}, false},
    {"four-byte lead cut short", "\xF0\x9F\x98", {R, R, R}, false},
};

TEST(UTF8Test, DecodePolicies) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeUTF8(c.in), c.replaced);

    // Starts with content to show that decoding replaces what the string held and does not append
    // to it.
    std::u32string out = U"storage from before";
    EXPECT_TRUE(DecodeUTF8(c.in, InvalidUTF8::ReplaceEachByte, out));
    EXPECT_EQ(out, c.replaced);

    EXPECT_EQ(DecodeUTF8(c.in, InvalidUTF8::Reject, out), c.valid);
    if (c.valid) {
      EXPECT_EQ(out, c.replaced);
    }

    EXPECT_EQ(CountUTF8Chars(c.in), c.replaced.size());
    // Repair equals decoding and encoding again: x E4 B8 becomes x followed by EF BF BD twice, so
    // the result can be longer than the input.
    EXPECT_EQ(ValidUTF8(c.in), EncodeUTF8(c.replaced));
    if (c.valid) {
      EXPECT_EQ(ValidUTF8(c.in), c.in);
    }
  }
}

TEST(UTF8Test, RejectStopsAtTheFirstInvalidByte) {
  std::u32string out;
  // The literal is split because c and d are hex digits and would be read as part of the \xAF
  // escape.
  EXPECT_FALSE(DecodeUTF8("ab\xC0\xAF" "cd", InvalidUTF8::Reject, out));
  // After a refusal the output still holds the characters decoded before the bad byte, so callers
  // must look at the returned value.
  EXPECT_EQ(out, U"ab");
}

struct WantChar {
  char32_t code;
  size_t size;
  bool valid;
};

void ExpectChar(const UTF8Char& got, const WantChar& want) {
  EXPECT_EQ(got.Code, want.code);
  EXPECT_EQ(got.Size, want.size);
  EXPECT_EQ(got.Valid, want.valid);
}

// An invalid byte and a real U+FFFD give the same code; only the size (1 or 3) and the validity
// flag tell them apart.
TEST(UTF8Test, DecodeCharReportsSizeAndValidity) {
  const struct {
    std::string in;
    size_t at;
    WantChar want;
  } cases[] = {
      {"a中", 0, {U'a', 1, true}},
      {"a中", 1, {U'\u4E2D', 3, true}},
      {"a中", 2, {R, 1, false}},  // inside a character
      {"\xC0\xAF", 0, {R, 1, false}},
      {"\xEF\xBF\xBD", 0, {R, 3, true}},  // U+FFFD itself is valid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " at " + std::to_string(c.at));
    ExpectChar(DecodeUTF8Char(c.in, c.at), c.want);
  }
}

// Reading from the end has to find the lead byte and then check the whole sequence. In x E4 B8 the
// lead asks for three bytes but only two are there, so just the last byte is reported, with size
// 1.
TEST(UTF8Test, DecodeLastChar) {
  const std::pair<std::string, WantChar> cases[] = {
      {"a", {U'a', 1, true}},
      {"a中", {U'\u4E2D', 3, true}},
      {"x\U0001F600", {U'\U0001F600', 4, true}},
      {"x\xE4\xB8", {R, 1, false}},  // truncated: the last byte alone
      {"\x80\x80\x80\x80\x80", {R, 1, false}},
      {"\xE0\x80\xAF", {R, 1, false}},  // overlong
      {"中\xFF", {R, 1, false}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    ExpectChar(DecodeLastUTF8Char(in), want);
  }
}

TEST(UTF8Test, EncodeWritesOnlyScalarValues) {
  // The valid inputs sit where the encoded length changes: U+007F takes one byte, U+0080 and
  // U+07FF two, U+0800 and U+FFFF three, U+10000 four. Surrogates and values above U+10FFFF are
  // given as numbers, since a literal cannot name them, and each is written as U+FFFD.
  const struct {
    std::u32string in;
    std::string want;
  } cases[] = {
      {U"a\x7F", "a\x7F"},
      {U"\x80\u07FF\u0800", "\xC2\x80\xDF\xBF\xE0\xA0\x80"},
      {U"\uFFFF\U00010000\U0010FFFF", "\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {{char32_t{0xD800}, char32_t{0xDFFF}}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{char32_t{0x110000}}, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EncodeUTF8(c.in), c.want);
    // The leading = shows that AppendUTF8 adds to the string and keeps what was there.
    std::string appended = "=";
    for (char32_t ch : c.in) AppendUTF8(appended, ch);
    EXPECT_EQ(appended, "=" + c.want);
  }
}

}  // namespace
}  // namespace kivo
