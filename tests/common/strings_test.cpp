/*
 * Pins down what the string helpers count as a digit, a letter or a space, and how they treat
 * bytes that are not valid UTF-8. The tests share no state and can run in any order. The ASCII
 * helpers must leave bytes above 0x7F alone, while the Unicode trims work on whole characters and
 * keep broken sequences as they are.
 */
#include "common/strings.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(StringsTest, IsASCIIDigits) {
  const std::pair<std::string, bool> cases[] = {
      {"0", true},  {"0123456789", true}, {"", false},   {" 1", false}, {"1 ", false},
      {"-1", false}, {"1.5", false},      {"x1", false}, {"\xEF\xBC\x91", false},  // U+FF11, a full-width one
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    // The empty string is refused, so a true result also promises at least one digit.
    EXPECT_EQ(IsASCIIDigits(in), want);
  }
}

TEST(StringsTest, TrimUnicodeSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n\v\f abc \t\r\n\v\f ", "abc"},
      {"  a b  ", "a b"},
      {" \t ", ""},
      {"\xC2\xA0" "x" "\xE3\x80\x80", "x"},                       // U+00A0, U+3000
      {"\xE2\x80\x83" "中文" "\xE2\x80\xA8\xC2\x85", "中文"},     // U+2003, U+2028, U+0085
      {" \xff ", "\xff"},                                         // invalid byte is kept
      {"x\xE2\x80", "x\xE2\x80"},                                 // truncated sequence kept
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},                   // U+200B is not space
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(TrimUnicodeSpace(in), want);
    // Both forms run on the same table, so a change to one that is not made to the other fails
    // here.
    EXPECT_EQ(TrimUnicodeSpaceView(in), want);
  }
}

TEST(StringsTest, ToLowerASCII) {
  EXPECT_EQ(ToLowerASCII("Content-TYPE"), "content-type");
  // Both bytes of Ä lie above 0x7F and stay; only the B is lowered.
  EXPECT_EQ(ToLowerASCII("ÄB中"), "Äb中");
}


TEST(StringsTest, EqualIgnoringASCIICase) {
  // @ (0x40) and ` (0x60) differ only in the 0x20 bit that also separates A from a, and so do [
  // and {. Ignoring that bit without first checking for a letter would make these pairs equal.
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"UPGRADE", "upgrade", true},
      {"100-Continue", "100-continue", true},
      {"http", "https", false},
      {"abc", "abd", false},
      {"@", "`", false},            // the bytes just below A and just above Z
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: only ASCII letters fold
      {"ÄB", "Äb", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(EqualIgnoringASCIICase(c.a, c.b), c.equal);
    EXPECT_EQ(EqualIgnoringASCIICase(c.b, c.a), c.equal);
  }
}

// The U+00A0 bytes that TrimUnicodeSpace removes must survive here, so the two trims are not
// interchangeable.
TEST(StringsTest, TrimASCIISpaceLeavesUnicodeSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f value \t\r\n", "value"},
      {"a b", "a b"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // U+00A0 is not ASCII space
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(TrimASCIISpace(in), want);
  }
}

TEST(StringsTest, UnicodeSpaceIsOneSet) {
  // Every White_Space character, and neighbours that are not.
  for (char32_t c : std::u32string(U"\t\n\v\f\r \x85\xA0\u1680\u2000\u2005\u200A\u2028"
                                   U"\u2029\u202F\u205F\u3000")) {
    EXPECT_TRUE(IsUnicodeSpace(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : std::u32string(U"a\x08\x0E\x1F\x84\xA1\u180E\u200B\u2060"
                                   U"\uFEFF\uFFFD")) {
    EXPECT_FALSE(IsUnicodeSpace(c)) << static_cast<uint32_t>(c);
  }
  EXPECT_EQ(TrimUnicodeSpace(std::u32string_view(U"\u3000 a b\t\u2028")), U"a b");
  EXPECT_EQ(TrimUnicodeSpace(std::u32string_view(U" \xA0 ")), U"");
}

TEST(StringsTest, TrimCharsOfASet) {
  const struct {
    std::string in;
    std::string left, right, both;
  } cases[] = {
      {"│ item │", "item │", "│ item", "item"},
      {"││", "", "", ""},
      {"plain", "plain", "plain", "plain"},
      {"\xff│x│\xff", "\xff│x│\xff", "\xff│x│\xff", "\xff│x│\xff"},  // invalid bytes never match
      {"│\xE2\x94", "\xE2\x94", "│\xE2\x94", "\xE2\x94"},              // truncated sequence kept
  };
  // In UTF-8 │ is the three bytes E2 94 82, so the set has to be matched by character: the cut-off
  // E2 94 in the last case is not a member.
  const std::u32string_view set = U" │";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimLeftChars(c.in, set), c.left);
    // A broken sequence at the end shields what stands before it: nothing is trimmed from the
    // right of │ E2 94, although │ is in the set.
    EXPECT_EQ(TrimRightChars(c.in, set), c.right);
    EXPECT_EQ(TrimChars(c.in, set), c.both);
  }
}

}  // namespace
}  // namespace kivo
