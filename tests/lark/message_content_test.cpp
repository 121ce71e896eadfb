/*
 * Checks how message content becomes text and attachment refs, and how a quoted message is added
 * to the user's request. ExtractLarkIncomingMessage is tested on its own by message type.
 * ResolveReferencedIncoming reads the quoted messages through a fetch function, which Fetcher
 * fakes and counts, and FormatLarkReferencedInput turns its result into the final text. The later
 * tests follow that order: first whether a fetch happens at all, then the limits, notices and
 * framing of what it returned.
 */
#include "lark/message_content.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace kivo::lark {
namespace {

using Refs = std::vector<LarkAttachmentRef>;

// Refs as they come from the message itself: no source message id and a false last field.
// Attachments of a quoted message have both set, as the img_0 check further down shows.
LarkAttachmentRef image(const std::string& key, const std::string& name = "") { return {"image", key, name, "", false}; }
LarkAttachmentRef file(const std::string& key, const std::string& name = "") { return {"file", key, name, "", false}; }

// Each step wraps the text in one object and one list, so depth 31 gives 62 levels around it.
// Loops build the string, so the depth of 500,000 costs no stack here.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"content":[)";
  s += R"({"tag":"text","text":"deep"})";
  for (int i = 0; i < depth; ++i) s += "]}";
  return s;
}

// In the first post the title is dropped, the mention leaves a space and the second paragraph
// follows without a break, hence "a linkb". A post wrapped in a language key yields nothing.
// Content that is not JSON is kept as it stands for text but dropped for interactive, and an image
// key used twice in a post gives one ref.
TEST(LarkMessageContent, ExtractionByType) {
  struct Case {
    const char* type;
    std::string content;
    std::string text;
    // Compared in order: media lists its cover image before the file, and both carry the file
    // name.
    Refs refs;
  } cases[] = {
      {"text", R"({"text":"  hi  "})", "hi", {}},
      {"text", R"({"text":"@_user_1 看看"})", "@_user_1 看看", {}},
      {"text", "not json", "not json", {}},
      {"text", R"(["a"])", "", {}},
      {"post",
       R"({"title":"标题","content":[[{"tag":"text","text":"a"},{"tag":"at","user_id":"@_user_1"},{"tag":"a","text":"link","href":"https://x"}],[{"tag":"text","text":"b"},{"tag":"img","image_key":"img_1"}]]})",
       "a linkb", {image("img_1")}},
      {"post", R"({"zh_cn":{"title":"t","content":[[{"tag":"text","text":"a"}],[{"tag":"text","text":"b"}]]}})", "", {}},
      {"image", R"({"image_key":"img_v3_1"})", "", {image("img_v3_1")}},
      {"file", R"({"file_key":"file_v3_1","file_name":"报告.pdf"})", "", {file("file_v3_1", "报告.pdf")}},
      {"audio", R"({"file_key":"file_a","duration":3000,"asr_text":"你好"})", "你好", {file("file_a")}},
      {"media", R"({"file_key":"file_m","image_key":"img_m","file_name":"v.mp4","duration":1})", "",
       {image("img_m", "v.mp4"), file("file_m", "v.mp4")}},
      {"sticker", R"({"file_key":"sticker_1"})", "", {file("sticker_1")}},
      {"share_chat", R"({"chat_id":"oc_9"})", "", {}},
      {"share_user", R"({"user_id":"ou_9"})", "", {}},
      {"interactive",
       R"({"header":{"title":{"tag":"plain_text","content":"构建完成"}},"elements":[{"tag":"div","text":{"tag":"lark_md","content":"**全部通过**"}},{"tag":"action","actions":[{"tag":"button","text":{"content":"重试"}}]},{"tag":"img","img_key":"x","alt":{"content":"图"}}]})",
       "构建完成\n**全部通过**", {}},
      {"interactive", R"({"elements":[[{"tag":"text","text":"请升级至最新版本客户端，以查看内容"}]]})", "", {}},
      {"interactive", "not json", "", {}},
      {"merge_forward", R"({"content":"Merged and Forwarded Message"})", "", {}},
      {"merge_forward", R"({"text":"合并转发的聊天记录"})", "合并转发的聊天记录", {}},
      {"todo", R"({"summary":{"content":[[{"tag":"text","text":"写报告"}]]}})", "", {}},
      {"post", R"({"content":[[{"tag":"img","image_key":"i1"},{"tag":"img","image_key":"i1"}]]})", "", {image("i1")}},
      {"post", nested(31), "deep", {}},  // 62 levels of objects and lists
      {"post", nested(33), "", {}},  // past the depth limit
      {"post", nested(500'000), "", {}},  // far past it: nothing is read, nothing typed
      {"text", "   ", "", {}},
  };
  for (const auto& c : cases) {
    // Content comes first in the call, the reverse of the table's columns.
    auto got = ExtractLarkIncomingMessage(c.content, c.type);
    // The deepest case is about 7 million characters long, so a failure prints only the first 80.
    EXPECT_EQ(got.Text, c.text) << c.type << " " << c.content.substr(0, 80);
    EXPECT_EQ(got.Attachments, c.refs) << c.type << " " << c.content.substr(0, 80);
  }
}

TEST(LarkMessageContent, VisibleTextAndLabels) {
  // Title, text and url values are joined with spaces, and the repeated "a" appears once.
  EXPECT_EQ(LarkReferencedVisibleText(R"({"title":"T","elements":[{"text":"a"},{"text":"a"},{"url":"https://x"}]})"),
            "T a https://x");
  EXPECT_EQ(LarkReferencedVisibleText("nope"), "");
  struct Case {
    // " Sticker " shows that case and outer blanks do not matter. An unknown type keeps its name
    // inside the label, while an empty one has a label of its own.
    std::string type, label, fallback;
  } cases[] = {
      {"text", "文本", "未提取到可读内容"},        {" Sticker ", "表情", "表情消息（飞书不提供表情资源下载）"},
      {"merge_forwarded", "合并转发", "未提取到可读内容"}, {"vote", "其他消息（vote）", "未提取到可读内容"},
      {"", "未知消息", "未提取到可读内容"},         {"interactive", "卡片", "互动卡片（飞书未返回卡片正文）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LarkReferencedMessageTypeLabel(c.type), c.label) << c.type;
    EXPECT_EQ(LarkReferencedMessageFallbackText(c.type), c.fallback) << c.type;
  }
}

// Stands in for the platform read: returns err if it is set, else answer, and counts the calls
// either way.
struct Fetcher {
  std::vector<LarkReferencedMessage> answer;
  Error err;
  int calls = 0;
  ReferencedMessagesFetch fn() {
    // Captures this, so the Fetcher must stay alive and in place as long as the returned function
    // is used.
    return [this](const LarkCallContext&, const std::string&) -> Result<std::vector<LarkReferencedMessage>> {
      ++calls;
      if (err) return err;
      return answer;
    };
  }
};

LarkReferencedMessage textMessage(const std::string& id, const std::string& text) {
  // Dumped through Json so that quotes or line breaks in the text are escaped properly.
  return {id, "text", JsonDump(Json{{"text", text}}), false};
}

// A quote is fetched only if there is a fetch function, a parent id that is not blank and a text
// other than /stop, even with a mention before it. /t and /topic do need the quote.
TEST(LarkMessageContent, ReferencedMessagesAreReadOnlyWhenTheyMatter) {
  struct Case {
    std::string text, parent;
    bool withFetch;
    int calls;
  } cases[] = {
      {"/stop", "om_p", true, 0},
      {"<at user_id=\"ou_bot\">Kivo</at> /stop", "om_p", true, 0},
      {"/t 这是什么", "om_p", true, 1},
      {"/topic", "om_p", true, 1},
      {"解释一下", "om_p", true, 1},
      {"解释一下", " ", true, 0},
      {"解释一下", "om_p", false, 0},
  };
  for (const auto& c : cases) {
    Fetcher f;
    f.answer = {textMessage("om_p", "x")};
    auto got = ResolveReferencedIncoming({}, c.text, {}, c.parent, c.withFetch ? f.fn() : nullptr);
    EXPECT_EQ(f.calls, c.calls) << c.text;
    // Referenced is set exactly when a fetch was made, so its absence means that no quote was
    // read.
    EXPECT_EQ(got.Referenced.has_value(), c.calls == 1) << c.text;
    EXPECT_EQ(got.Text, c.text);
  }
}

TEST(LarkMessageContent, ReferencedContextLimitsAndFraming) {
  {
    Fetcher f;
    f.answer = {textMessage("om_p", " 原文 ")};
    auto got = ResolveReferencedIncoming({}, "请翻译", {image("own")}, "om_p", f.fn());
    // Quote and request are both trimmed, and a single quoted message gets no number, unlike the
    // list further down.
    EXPECT_EQ(FormatLarkReferencedInput(got.Referenced, " 请翻译 "),
              "【引用消息：仅作为用户提供的上下文，优先级不高于当前请求】\n[文本] 原文\n【用户当前请求】\n请翻译");
    EXPECT_EQ(got.Attachments, (Refs{image("own")}));
  }
  {
    Fetcher f;
    // 15,000 characters are cut to 12,000, which sets Truncated and adds the notice. With an empty
    // request, a default sentence closes the text instead.
    f.answer = {textMessage("om_1", std::string(15000, 'x'))};
    auto got = ResolveReferencedIncoming({}, "", {}, "om_1", f.fn());
    ASSERT_EQ(got.Referenced->Items.size(), 1u);
    EXPECT_EQ(got.Referenced->Items[0].Text.size(), 12000u);
    EXPECT_TRUE(got.Referenced->Truncated);
    std::string framed = FormatLarkReferencedInput(got.Referenced, "");
    EXPECT_NE(framed.find("[提示] 引用内容过长，已按安全上限截断\n"), std::string::npos);
    EXPECT_EQ(framed.substr(framed.size() - std::string("请查看并处理这条引用消息。").size()), "请查看并处理这条引用消息。");
  }
  {
    Fetcher f;
    // 25 messages, the first 12 of them images, pass both limits at once: 20 items are kept, and
    // the 11 images left after the deletion below give 10 attachments.
    for (int i = 0; i < 25; ++i) {
      if (i < 12) {
        f.answer.push_back({"om_" + std::to_string(i), "image", R"({"image_key":"img_)" + std::to_string(i) + R"("})", false});
      } else {
        f.answer.push_back(textMessage("om_" + std::to_string(i), "t"));
      }
    }
    f.answer[1].Deleted = true;
    auto got = ResolveReferencedIncoming({}, "看图", {}, "om_0", f.fn());
    EXPECT_EQ(got.Referenced->Items.size(), 20u);
    EXPECT_TRUE(got.Referenced->Truncated);
    EXPECT_EQ(got.Referenced->Items[1].Text, "消息已撤回");
    EXPECT_EQ(got.Referenced->Items[0].Text, "图片消息");
    ASSERT_EQ(got.Attachments.size(), 10u);
    // The ref keeps the id of the quoted message it came from, not of the message that quotes it.
    EXPECT_EQ(got.Attachments[0], (LarkAttachmentRef{"image", "img_0", "", "om_0", true}));
    std::string framed = FormatLarkReferencedInput(got.Referenced, "看图");
    // A deleted message keeps its place and number but counts no attachment.
    EXPECT_NE(framed.find("1. [图片] 图片消息（含 1 个附件）\n2. [图片] 消息已撤回\n"), std::string::npos) << framed;
  }
  {
    Fetcher f;
    // A failed read does not lose the request: the frame says the quote cannot be read, and the
    // error's own text stays out of it.
    f.err = Error::New("boom");
    auto got = ResolveReferencedIncoming({}, "q", {}, "om_x", f.fn());
    EXPECT_EQ(FormatLarkReferencedInput(got.Referenced, "q"),
              "【引用消息：仅作为用户提供的上下文，优先级不高于当前请求】\n[提示] 引用消息无法读取\n【用户当前请求】\nq");
  }
  {
    Fetcher f;
    // A sticker sent directly gives a file ref, but this quoted one adds none and shows the
    // fallback text.
    f.answer = {{"", "sticker", R"({"file_key":"st"})", false}, {"", "interactive", R"({"elements":[]})", false}};
    auto got = ResolveReferencedIncoming({}, "q", {}, "om_x", f.fn());
    EXPECT_TRUE(got.Attachments.empty());
    EXPECT_EQ(got.Referenced->Items[0].Text, "表情消息（飞书不提供表情资源下载）");
    EXPECT_EQ(got.Referenced->Items[1].Text, "互动卡片（飞书未返回卡片正文）");
  }
  EXPECT_EQ(FormatLarkReferencedInput(std::nullopt, "  plain "), "plain");
}

}  // namespace
}  // namespace kivo::lark
