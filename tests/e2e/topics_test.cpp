// Topics in the real executable: a group chat whose session runs a fake
// agent, then "/t fix the build" in that chat. The service replies to the
// message in a new thread (the fake platform opens it) and starts a topic
// session there with the group session's agent and directory, which the HTTP
// API lists with its name and thread; the same message again makes no second.

#include <functional>

#include <gtest/gtest.h>

#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

const char kChat[] = "oc_team";

class TopicsE2E : public LarkServiceTest {
 protected:
  void SetUp() override {
    AddEnv(WithFakeAgent(box_, "kivo-fake-claude-turn.sh", "claude"));
    SetDeveloper("ou_dev");
    StartService();
  }

  // A text from the developer in the group chat.
  uint64_t Say(const std::string& id, const std::string& text) {
    ChatMessage m;
    m.id = id;
    m.chat = kChat;
    m.text = text;
    EventFrame f = ChatMessageFrame(m);
    EXPECT_TRUE(fake_.SendBinary(f.Bytes));
    return f.Seq;
  }
  // The listed session that matches, or null.
  Json Listed(const std::function<bool(const Json&)>& match) {
    for (const auto& s : Sessions()) {
      if (match(s)) return s;
    }
    return Json();
  }
  // The bodies of the service's replies to one chat message.
  std::vector<Json> ReplyBodiesTo(const std::string& message_id) {
    std::vector<Json> out;
    for (const auto& r : RepliesTo(message_id)) out.push_back(ParseJson(r.Body));
    return out;
  }
};

TEST_F(TopicsE2E, FixTheBuildOpensATopicSessionInANewThread) {
  // The chat's first message makes its session, which starts the fake agent.
  ASSERT_TRUE(WaitForFrameReply(fake_, Say("om_1", "hello there")));
  Json group;
  ASSERT_TRUE(WaitUntil([&] {
    group = Listed([](const Json& s) {
      return JsonText(s, "lark_chat_id") == kChat && JsonText(s, "lark_topic_root_id").empty();
    });
    return !JsonText(group, "last_agent_start_command").empty() && !JsonText(group, "last_cwd").empty();
  }, 60s)) << Sessions().dump() << kivo_->Stderr();

  const uint64_t seq = Say("om_topic", "/t fix the build");
  ASSERT_TRUE(WaitForFrameReply(fake_, seq)) << kivo_->Stderr();

  // The thread reply to the message: the title, in a new thread, with the message's request id.
  auto replies = ReplyBodiesTo("om_topic");
  ASSERT_FALSE(replies.empty()) << kivo_->Stderr();
  const Json& opened = replies.front();
  EXPECT_EQ(opened["msg_type"], "text");
  EXPECT_EQ(ParseJson(opened["content"].get<std::string>())["text"], "fix the bu...");
  EXPECT_EQ(opened["reply_in_thread"], true);
  ASSERT_TRUE(opened["uuid"].is_string());
  EXPECT_EQ(opened["uuid"].get<std::string>().size(), 32u);
  for (const Json& r : replies) {
    if (r["msg_type"] != "text") continue;
    const std::string text = ParseJson(r["content"].get<std::string>())["text"].get<std::string>();
    EXPECT_EQ(text.find("创建话题会话失败"), std::string::npos) << text;
  }

  // The topic session, as the HTTP API lists it.
  Json topic;
  ASSERT_TRUE(WaitUntil([&] {
    topic = Listed([](const Json& s) { return !JsonText(s, "lark_topic_root_id").empty(); });
    return topic.is_object();
  })) << Sessions().dump();
  EXPECT_EQ(JsonText(topic, "name"), "[话题] 群oc_team · fix the bu...");
  EXPECT_EQ(JsonText(topic, "lark_chat_id"), kChat);
  EXPECT_EQ(JsonText(topic, "lark_topic_root_id"), "om_topic");
  EXPECT_EQ(JsonText(topic, "lark_thread_id").rfind("omt_fake_", 0), 0u) << topic.dump();
  EXPECT_EQ(topic["lark_mention_mode_enabled"], true) << topic.dump();
  EXPECT_EQ(JsonText(topic, "last_cwd"), JsonText(group, "last_cwd"));
  EXPECT_EQ(JsonText(topic, "last_agent_start_command"), JsonText(group, "last_agent_start_command"));
  EXPECT_NE(JsonText(topic, "id"), JsonText(group, "id"));

  // The same message delivered again makes no second topic and no second thread.
  ASSERT_TRUE(WaitForFrameReply(fake_, Say("om_topic", "/t fix the build")));
  size_t topics = 0;
  for (const auto& s : Sessions()) topics += JsonText(s, "lark_topic_root_id").empty() ? 0 : 1;
  EXPECT_EQ(topics, 1u);
  size_t threadReplies = 0;
  for (const Json& r : ReplyBodiesTo("om_topic")) {
    threadReplies += r["msg_type"] == "text" && r["reply_in_thread"] == true ? 1 : 0;
  }
  EXPECT_EQ(threadReplies, 1u);
}

}  // namespace
}  // namespace kivo::e2e
