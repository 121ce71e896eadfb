/*
 * Checks the JSON helpers for writing, parsing and reading members, along with the UTF-8 repair
 * that writing depends on. Parse failures come back as a Result whose message starts with "invalid
 * JSON: ", not as exceptions. Several tests write a value and parse it again, so they cover both
 * directions at once. The depth limit is tried on whole texts, on streams and on the guard fed
 * piece by piece.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/utf8.h"

namespace kivo {
namespace {

TEST(JsonTest, CompactDumpEscapesHtmlCharacters) {
  Json v = Json::object();
  v["b"] = "<a href=\"x\">&</a>";
  v["a"] = 1;
  v["list"] = Json::array({true, nullptr, 2.5});
  EXPECT_EQ(JsonDump(v),
            "{\"b\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"a\":1,"
            "\"list\":[true,null,2.5]}");
  // The escaped text reads back to the same value.
  auto back = JsonParse(JsonDump(v));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
}

TEST(JsonTest, InvalidUtf8IsReplacedNotThrown) {
  Json v = Json::object();
  // The literal is split because "e" is a hex digit and would be read as part of the escape before
  // it. Three bytes are invalid here: the 0xFF and the two that begin an unfinished character.
  v["text"] = std::string("ok\xff") + "\xe4\xb8" + "end";
  std::string out;
  ASSERT_NO_THROW(out = JsonDump(v));
  auto back = JsonParse(out);
  ASSERT_TRUE(back.ok()) << out;
  // One replacement per invalid byte, as ValidUTF8 does.
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ((*back)["text"], "ok" + r + r + r + "end");
  ASSERT_NO_THROW(out = JsonDumpIndented(v));
  EXPECT_NE(out.find(r + r + r), std::string::npos);
  // Keys and nested values too.
  Json nested = Json::object();
  nested[std::string("k\xff")] = Json::array({std::string("\xfe<")});
  EXPECT_EQ(JsonDump(nested), "{\"k" + r + "\":[\"" + r + "\\u003c\"]}");
}

TEST(JsonTest, ChineseTextStaysLiteral) {
  Json v = {{"error", "机器人已删除"}};
  EXPECT_EQ(JsonDump(v), "{\"error\":\"机器人已删除\"}");
}

TEST(JsonTest, IndentedUsesTwoSpacesAndNoFinalNewline) {
  Json v = Json::object();
  v["name"] = "a<b";
  v["items"] = Json::array({1, 2});
  EXPECT_EQ(JsonDumpIndented(v),
            "{\n  \"name\": \"a\\u003cb\",\n  \"items\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonTest, ParseErrorsAreValues) {
  // In the last text a complete value is followed by a stray "x", which is an error when the whole
  // text is parsed.
  for (const char* text : {"", "{", "{\"a\":}", "[1,2", "nul", "{\"a\":1}x"}) {
    SCOPED_TRACE(text);
    auto r = JsonParse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u);
  }
  auto ok = JsonParse(" {\"k\": [1, \"\\u003c\"]} ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["k"][1], "<");
}

// n arrays, one inside the other, around an object holding a text full of brackets.
std::string Nested(size_t n, const char* open = "[", const char* close = "]") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += open;
  out += R"({"t":"[[{{\"]]"})";
  for (size_t i = 0; i < n; ++i) out += close;
  return out;
}

TEST(JsonTest, NestingPastSixtyFourLevelsIsAnError) {
  const std::string tooDeep = "invalid JSON: nested deeper than 64 levels";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"64 levels (63 arrays and the object)", Nested(63), true},
      {"65 levels", Nested(64), false},
      {"65 levels of objects", Nested(64, R"({"k":)", "}"), false},
      {"1,000,000 levels", Nested(999'999), false},
      {"1,000,000 openers and no end", std::string(1'000'000, '['), false},
      {"behind a byte order mark", "\xEF\xBB\xBF" + Nested(64), false},
      {"brackets in texts count for nothing", "[\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ordered = JsonParse(c.text);
    auto sorted = JsonParseSorted(c.text);
    // The extra value makes sure that the stream parser stops after the first one and is judged on
    // that alone.
    std::istringstream in(c.text + " [1]");
    auto first = JsonParseFirst(in);
    EXPECT_EQ(ordered.ok(), c.ok);
    EXPECT_EQ(sorted.ok(), c.ok);
    EXPECT_EQ(first.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(JsonDump(*ordered), JsonDump(*first));
    } else {
      // The message is the same for the million openers without an end, so depth is reported ahead
      // of the missing brackets.
      EXPECT_EQ(ordered.error().message(), tooDeep);
      EXPECT_EQ(sorted.error().message(), tooDeep);
      EXPECT_EQ(first.error().message(), tooDeep);
    }
  }
}

TEST(JsonTest, TheDepthGuardJudgesOneValueFedInPieces) {
  // Split anywhere, even inside a text or an escape, the count is the same.
  const std::string deep = Nested(64), fine = Nested(63);
  // In the deep text, the cuts fall after the first bracket, just before the object, at the start
  // of the inner text, further inside it, and at 75 between the backslash and the quote it
  // escapes.
  for (size_t cut : {size_t{1}, size_t{64}, size_t{70}, size_t{72}, size_t{75}}) {
    SCOPED_TRACE(cut);
    JsonDepthGuard a, b;
    // The 65th opener sits at index 64. Cuts at 1 and 64 therefore fail on the second piece; later
    // cuts fail on the first, and the second is not fed.
    EXPECT_FALSE(a.Feed(deep.substr(0, cut)) && a.Feed(deep.substr(cut)));
    EXPECT_TRUE(b.Feed(fine.substr(0, cut)) && b.Feed(fine.substr(cut)));
  }
  // What follows the first value is not judged.
  for (std::string first : {std::string("{}"), std::string("\"a[\""), std::string("12"), std::string("true")}) {
    JsonDepthGuard g;
    EXPECT_TRUE(g.Feed(first + " " + std::string(100, '['))) << first;
  }
  // A stream gives its first value.
  std::istringstream in(R"({"a":[1]} [2])");
  auto first = JsonParseFirst(in);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(JsonDump(*first), R"({"a":[1]})");
}

TEST(JsonTest, ValidUtf8ReplacesEachInvalidByte) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},    // U+1F600
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                        // overlong "/"
      {"\xED\xA0\x80", r + r + r},                // surrogate U+D800
      {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\xE4\xB8", r + r},                        // truncated at the end
      {"\xE4\xB8" "x", r + r + "x"},
  };
  // Bytes are replaced one by one, not per sequence: the surrogate's three bytes give three marks.
  // In the last row the "x" that cuts a character short is itself kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.want);
  }
}

// The lenient reader gives an empty text for whatever is not a text. The optional one returns
// false when the member exists with another type, but accepts a missing member, a null, or a value
// that is no object.
TEST(JsonTest, TextMembersLenientAndOptional) {
  struct Case {
    const char* body;
    std::string lenient;  // JsonText
    bool optionalOK;      // JsonReadOptionalText
    std::string optional;
  };
  const Case cases[] = {
      {R"({"k":"v"})", "v", true, "v"},
      {R"({"k":""})", "", true, ""},
      {R"({})", "", true, "kept"},
      {R"({"k":null})", "", true, "kept"},
      {R"({"k":7})", "", false, "kept"},
      {R"({"k":["v"]})", "", false, "kept"},
      {R"(["k"])", "", true, "kept"},
      {R"("k")", "", true, "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto j = JsonParse(c.body);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(JsonText(*j, "k"), c.lenient);
    // The preset tells "left alone" from "set to empty": an empty member overwrites it, while a
    // missing, null or wrongly typed one does not.
    std::string out = "kept";
    EXPECT_EQ(JsonReadOptionalText(*j, "k", out), c.optionalOK);
    EXPECT_EQ(out, c.optional);
  }
}

}  // namespace
}  // namespace kivo
