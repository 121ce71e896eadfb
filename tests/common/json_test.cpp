#include "common/json.h"

#include <gtest/gtest.h>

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.want);
  }
}

}  // namespace
}  // namespace kivo
