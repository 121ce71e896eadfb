/*
 * Holds the path, escaping and trimming helpers to the results that Go's standard library gives
 * for the same input. Most checks are tables run in a loop, with the input added to the trace so
 * that a failure names its row. The unescape functions differ from the rest: they return a bool
 * and write the text through an out parameter.
 */
#include "common/gopath.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

// Go's own table for path.Clean (src/path/path_test.go).
const std::pair<const char*, const char*> kCleanCases[] = {
    // Already clean
    {"", "."}, {"abc", "abc"}, {"abc/def", "abc/def"}, {"a/b/c", "a/b/c"}, {".", "."},
    {"..", ".."}, {"../..", "../.."}, {"../../abc", "../../abc"}, {"/abc", "/abc"}, {"/", "/"},
    // Remove trailing slash
    {"abc/", "abc"}, {"abc/def/", "abc/def"}, {"a/b/c/", "a/b/c"}, {"./", "."}, {"../", ".."},
    {"../../", "../.."}, {"/abc/", "/abc"},
    // Remove doubled slash
    {"abc//def//ghi", "abc/def/ghi"}, {"//abc", "/abc"}, {"///abc", "/abc"},
    {"//abc//", "/abc"}, {"abc//", "abc"},
    // Remove . elements
    {"abc/./def", "abc/def"}, {"/./abc/def", "/abc/def"}, {"abc/.", "abc"},
    // Remove .. elements
    {"abc/def/ghi/../jkl", "abc/def/jkl"}, {"abc/def/../ghi/../jkl", "abc/jkl"},
    {"abc/def/..", "abc"}, {"abc/def/../..", "."}, {"/abc/def/../..", "/"},
    {"abc/def/../../..", ".."}, {"/abc/def/../../..", "/"},
    {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
    // Combinations
    {"abc/./../def", "def"}, {"abc//./../def", "def"}, {"abc/../../././../def", "../../def"},
};

// Each ".." removes the element before it. In "abc/def/../../.." the third one finds nothing left
// and stays, giving "..", while the rooted "/abc/def/../../.." stops at "/".
TEST(GoPathTest, CleanMatchesGo) {
  for (const auto& [in, want] : kCleanCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(PathClean(in), want);
    EXPECT_EQ(PathClean(want), want);  // clean is idempotent
  }
}

// Trailing slashes go before the last element is taken, so "x/" gives "x". A path of slashes alone
// gives "/", and an empty one gives ".".
TEST(GoPathTest, BaseMatchesGo) {
  // Go's table for path.Base.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {".", "."}, {"/.", "."}, {"/", "/"}, {"////", "/"}, {"x/", "x"},
      {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."},
      {"a/b/c.x", "c.x"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(PathBase(in), want);
  }
}

// Escaping works on bytes, not characters: "中" is three bytes in UTF-8 and becomes three escapes.
// A space turns into "+", so a literal plus sign has to become "%2B" for the way back to be
// unambiguous.
TEST(GoPathTest, QueryEscapeMatchesGo) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"one two", "one+two"},
      {"10%", "10%25"},
      {" ?&=#+%!<>#\"{}|\\^[]`☺\t:/@$'()*,;",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"中", "%E4%B8%AD"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(QueryEscape(in), want);
    std::string back;
    ASSERT_TRUE(QueryUnescape(want, back));
    EXPECT_EQ(back, in);
  }
}

TEST(GoPathTest, UnescapeQueryAndPath) {
  // The two decoders part ways on "a+b" alone, where only the query form reads the plus as a
  // space. One bad escape fails the whole text: in "123%45%6" the first escape is complete but the
  // last lacks a digit. The empty texts in failing rows are never compared.
  struct Case {
    const char* in;
    bool ok;
    const char* query;
    const char* path;
  } cases[] = {
      {"", true, "", ""},
      {"abc", true, "abc", "abc"},
      {"1%41", true, "1A", "1A"},
      {"1%41%42%43", true, "1ABC", "1ABC"},
      {"%4a", true, "J", "J"},
      {"%6F", true, "o", "o"},
      {"a+b", true, "a b", "a+b"},
      {"a%20b", true, "a b", "a b"},
      {"%", false, "", ""},
      {"%a", false, "", ""},
      {"%1", false, "", ""},
      {"123%45%6", false, "", ""},
      {"%zzzzz", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The preset shows that success overwrites the output even when the decoded text is empty.
    std::string q = "unchanged", p = "unchanged";
    EXPECT_EQ(QueryUnescape(c.in, q), c.ok);
    EXPECT_EQ(PathUnescape(c.in, p), c.ok);
    if (c.ok) {
      EXPECT_EQ(q, c.query);
      EXPECT_EQ(p, c.path);
    }
  }
}

TEST(GoPathTest, TrimSpace) {
  // White space is recognised as whole UTF-8 sequences. The truncated "\xE2\x80" begins like
  // U+2003 but is no complete character, so trimming has to leave it alone.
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
    EXPECT_EQ(TrimSpace(in), want);
  }
}

TEST(GoPathTest, ToLowerIsAscii) {
  EXPECT_EQ(ToLower("Content-TYPE"), "content-type");
  // "B" is lowered while "Ä" stays, so the bytes of multi-byte characters pass through unchanged.
  EXPECT_EQ(ToLower("ÄB中"), "Äb中");
}

}  // namespace
}  // namespace kivo
