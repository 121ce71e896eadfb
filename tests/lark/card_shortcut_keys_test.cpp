#include <gtest/gtest.h>

#include "lark/card_action_values.h"
#include "lark/card_shortcut_keys.h"

namespace kivo::lark {
namespace {

TEST(LarkShortcutInputSequence, KeyNamesAndTheirBytes) {
  struct Case {
    const char* key;
    std::optional<std::string> bytes;
  } cases[] = {
      {"esc", "\x1b"},          {" Escape ", "\x1b"},     {"enter", "\r"},          {"RETURN", "\r"},
      {"ctrl-c", "\x03"},       {"ctrl_c", "\x03"},       {"Control-C", "\x03"},    {"control_c", "\x03"},
      {"quit-agent", "\x03\x03"}, {"quit_agent", "\x03\x03"}, {"exit-agent", "\x03\x03"}, {"exit_agent", "\x03\x03"},
      {"f1", std::nullopt},     {"", std::nullopt},       {"model", std::nullopt},  {"ctrl c", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(LarkShortcutInputSequence(c.key), c.bytes);
  }
}

TEST(LarkCardValues, ValuesReadAsText) {
  const Json value = Json::parse(
      R"({"s":"abc","i":42,"n":-7,"f":1.5,"whole":3.0,"b":true,"o":{},"z":null,"u":"12x","big":18446744073709551615})");
  struct Case {
    const char* key;
    std::string text;
  } cases[] = {{"s", "abc"}, {"i", "42"},  {"n", "-7"}, {"f", "1.5"},   {"whole", "3"},
               {"b", ""},    {"o", ""},    {"z", ""},   {"absent", ""}, {"big", "18446744073709551615"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(CardValueText(value, c.key), c.text);
  }
  struct UpdateCase {
    Json value;
    int64_t n;
  } updates[] = {{Json{{"update_no", 5}}, 5},     {Json{{"update_no", "12"}}, 12}, {Json{{"update_no", " 4 "}}, 4},
                 {Json{{"update_no", "x"}}, 0},   {Json{{"update_no", 1.5}}, 0},   {Json::object(), 0},
                 {Json{{"update_no", "3a"}}, 0}};
  for (const auto& u : updates) {
    SCOPED_TRACE(u.value.dump());
    EXPECT_EQ(CardValueUpdateNo(u.value), u.n);
  }
  EXPECT_EQ(CardWarningToast("未知操作"), Json::parse(R"({"toast":{"type":"warning","content":"未知操作"}})"));
  EXPECT_EQ(CardInfoToast("已提交"), Json::parse(R"({"toast":{"type":"info","content":"已提交"}})"));
}

}  // namespace
}  // namespace kivo::lark
