#include "common/percent_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

TEST(PercentEncodingTest, QueryEscapeMatchesGo) {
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
