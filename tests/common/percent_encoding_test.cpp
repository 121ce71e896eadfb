/*
 * Checks the escaping of values that go into request URLs and the way back. Query values and path
 * segments have different rules, and RequestPath picks the rule by where a placeholder stands. The
 * escaping tables are run in both directions, so an escaped value must also decode to exactly the
 * input.
 */
#include "common/percent_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

// A space becomes "+", so a literal "+" has to become %2B or the two would decode alike. Other
// text is escaped byte by byte: the three UTF-8 bytes of "中" give three groups.
TEST(PercentEncodingTest, QueryEscapeWritesASpaceAsPlusAndEscapesAllButUnreservedBytes) {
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

// A segment made only of dots has its dots escaped too, since "." and ".." would otherwise be read
// as steps in the path. In "../x" escaping the slash is enough: "..%2Fx" is a single segment.
TEST(PercentEncodingTest, APathSegmentNeverNamesAnotherPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"om_1", "om_1"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "%2E%2E%2E"},
      {"a b+c", "a%20b%2Bc"},
      {"q?x=1&y#f", "q%3Fx%3D1%26y%23f"},
      {"100%", "100%25"},
      {"中", "%E4%B8%AD"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(PathSegmentEscape(in), want);
    std::string back;
    ASSERT_TRUE(PathUnescape(want, back));
    EXPECT_EQ(back, in);
  }
}

TEST(PercentEncodingTest, RequestPathsEscapeEachValueForItsPlace) {
  EXPECT_EQ(RequestPath("/open-apis/bot/v3/info"), "/open-apis/bot/v3/info");
  EXPECT_EQ(RequestPath("/m/{}/reply", {"a/../b?c#d"}), "/m/a%2F..%2Fb%3Fc%23d/reply");
  // Placeholders before the "?" are filled as path segments and those after it as query values, so
  // ".." becomes %2E%2E while the space in "a b&c=d" becomes "+". The template's own "?", "&" and
  // "=" stay as they are.
  EXPECT_EQ(RequestPath("/m/{}/r/{}?type={}&x=1", {"..", "k", "a b&c=d"}), "/m/%2E%2E/r/k?type=a+b%26c%3Dd&x=1");
  EXPECT_EQ(RequestPath("/c?id={}&page_size={}", {"oc_1#x", "10"}), "/c?id=oc_1%23x&page_size=10");
}

TEST(PercentEncodingTest, UnescapeQueryAndPath) {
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
    // The outputs start with other text, so the empty input shows that a successful call
    // overwrites what was there.
    std::string q = "unchanged", p = "unchanged";
    EXPECT_EQ(QueryUnescape(c.in, q), c.ok);
    EXPECT_EQ(PathUnescape(c.in, p), c.ok);
    if (c.ok) {
      EXPECT_EQ(q, c.query);
      EXPECT_EQ(p, c.path);
    }
  }
}

}  // namespace
}  // namespace kivo
