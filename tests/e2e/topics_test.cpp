// Topics in the real executable: a group chat whose session runs a fake
// agent, then "/t fix the build" in that chat. The service replies to the
// message in a new thread (the fake platform opens it) and starts a topic
// session there with the group session's agent and directory, which the HTTP
// API lists with its name and thread; the same message again makes no second.

#include <signal.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "e2e/e2e_client.h"
#include "e2e/kivo_process.h"
#include "e2e/lark_events.h"
#include "fakes/lark/fake_lark_platform.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

const char kPassword[] = "correct horse 42";
const char kReplyRoute[] = "POST /open-apis/im/v1/messages/:message_id/reply";
const char kChat[] = "oc_team";

class TopicsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = box_.root() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(std::string(KIVO_SOURCE_DIR) + "/tests/fakes/bin/kivo-fake-claude-turn.sh",
                               bin + "/claude", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(bin + "/claude", std::filesystem::perms(0755));
    workspace_ = box_.root() + "/ws";
    std::filesystem::create_directories(workspace_);
    EnvMap env = {{"PATH", bin + ":" + box_.BaseEnv()["PATH"]},
                  {"KIVO_WORKSPACE_DIR", workspace_},
                  {"LARK_APP_ID", "cli_e2e"},
                  {"LARK_APP_SECRET", "secret-e2e"},
                  {"KIVO_LARK_OPEN_BASE_URL", fake_.BaseURL()},
                  {"LARK_NOTIFY_RECEIVE_ID", "ou_dev"}};
    port_ = FreePort();
    kivo_ = std::make_unique<KivoProcess>(box_, std::vector<std::string>{"--port", std::to_string(port_), "--no-open"},
                                          env);
    ASSERT_TRUE(kivo_->WaitUntilAnswers(port_)) << kivo_->Stderr();
    ASSERT_TRUE(fake_.WaitForConnections(1, 20s)) << kivo_->Stderr();
    Reply auth = Http(port_, "POST", "/api/settings/security/setup",
                      JsonDump(Json{{"password", kPassword}, {"confirm_password", kPassword}}));
    ASSERT_EQ(auth.status, 200) << auth.body;
    cookie_ = CookieOf(auth);
  }

  void TearDown() override {
    if (!kivo_) return;
    ASSERT_TRUE(kivo_->Signal(SIGTERM));
    EXPECT_EQ(kivo_->Wait(), 0) << kivo_->Stderr();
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
  Json Sessions() { return ParseJson(Http(port_, "GET", "/api/sessions", "", {{"Cookie", cookie_}}).body); }
  // The listed session that matches, or null.
  Json Listed(const std::function<bool(const Json&)>& match) {
    for (const auto& s : Sessions()) {
      if (match(s)) return s;
    }
    return Json();
  }
  static std::string Text(const Json& s, const char* key) {
    return s.is_object() && s.contains(key) && s[key].is_string() ? s[key].get<std::string>() : std::string();
  }
  std::vector<Json> RepliesTo(const std::string& message_id) {
    std::vector<Json> out;
    for (const auto& r : fake_.Requests(kReplyRoute)) {
      if (r.Path == "/open-apis/im/v1/messages/" + message_id + "/reply") out.push_back(ParseJson(r.Body));
    }
    return out;
  }

  fakes::FakeLarkPlatform fake_;
  Sandbox box_;
  std::string workspace_;
  uint16_t port_ = 0;
  std::unique_ptr<KivoProcess> kivo_;
  std::string cookie_;
};

TEST_F(TopicsE2E, FixTheBuildOpensATopicSessionInANewThread) {
  // The chat's first message makes its session, which starts the fake agent.
  ASSERT_TRUE(WaitForFrameReply(fake_, Say("om_1", "hello there")));
  Json group;
  ASSERT_TRUE(WaitUntil([&] {
    group = Listed([](const Json& s) {
      return Text(s, "lark_chat_id") == kChat && Text(s, "lark_topic_root_id").empty();
    });
    return !Text(group, "last_agent_start_command").empty() && !Text(group, "last_cwd").empty();
  }, 60s)) << Sessions().dump() << kivo_->Stderr();

  const uint64_t seq = Say("om_topic", "/t fix the build");
  ASSERT_TRUE(WaitForFrameReply(fake_, seq)) << kivo_->Stderr();

  // The thread reply to the message: the title, in a new thread, with the message's request id.
  auto replies = RepliesTo("om_topic");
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
    topic = Listed([](const Json& s) { return !Text(s, "lark_topic_root_id").empty(); });
    return topic.is_object();
  })) << Sessions().dump();
  EXPECT_EQ(Text(topic, "name"), "[话题] 群oc_team · fix the bu...");
  EXPECT_EQ(Text(topic, "lark_chat_id"), kChat);
  EXPECT_EQ(Text(topic, "lark_topic_root_id"), "om_topic");
  EXPECT_EQ(Text(topic, "lark_thread_id").rfind("omt_fake_", 0), 0u) << topic.dump();
  EXPECT_EQ(topic["lark_mention_mode_enabled"], true) << topic.dump();
  EXPECT_EQ(Text(topic, "last_cwd"), Text(group, "last_cwd"));
  EXPECT_EQ(Text(topic, "last_agent_start_command"), Text(group, "last_agent_start_command"));
  EXPECT_NE(Text(topic, "id"), Text(group, "id"));

  // The same message delivered again makes no second topic and no second thread.
  ASSERT_TRUE(WaitForFrameReply(fake_, Say("om_topic", "/t fix the build")));
  size_t topics = 0;
  for (const auto& s : Sessions()) topics += Text(s, "lark_topic_root_id").empty() ? 0 : 1;
  EXPECT_EQ(topics, 1u);
  size_t threadReplies = 0;
  for (const Json& r : RepliesTo("om_topic")) {
    threadReplies += r["msg_type"] == "text" && r["reply_in_thread"] == true ? 1 : 0;
  }
  EXPECT_EQ(threadReplies, 1u);
}

}  // namespace
}  // namespace kivo::e2e
