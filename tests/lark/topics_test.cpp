// Topic sessions: "/t" in a group chat replies in a new thread and starts a
// session there that inherits the group session's agent and directory; the
// thread's later messages reach that session, and an untitled topic is named
// by the first text typed into it.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/temp_dir.h"
#include "lark/topic_command.h"
#include "router_support.h"
#include "session/manager.h"

namespace kivo::lark {
namespace {

using namespace testing;

// ----- the command and the title -----

TEST(TopicCommand, ParsesOnlyTheExactFirstWord) {
  struct Case {
    const char* name;
    std::string text;
    bool isTopic;
    std::string question;
  };
  const std::vector<Case> cases = {
      {"/t and a question", "/t 帮我看看", true, "帮我看看"},
      {"/topic like /t", "/topic fix the build", true, "fix the build"},
      {"the question keeps its inner spaces", "/t  fix   the build  ", true, "fix   the build"},
      {"/t alone", "/t", true, ""},
      {"/t with blanks around it", "  /t  ", true, ""},
      {"a tab separates the word", "/t\tquestion", true, "question"},
      {"an ideographic space separates the word", "/t\xE3\x80\x80问题", true, "问题"},
      {"capital /T is not a command", "/T question", false, ""},
      {"/tx is another word", "/tx question", false, ""},
      {"/topics is another word", "/topics question", false, ""},
      {"the command must come first", "please /t question", false, ""},
      {"no slash", "t question", false, ""},
      {"empty text", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LarkTopicCommand got = ParseLarkTopicCommand(c.text);
    EXPECT_EQ(got.IsTopic, c.isTopic);
    EXPECT_EQ(got.Question, c.question);
  }
}

TEST(TopicCommand, TitleIsTheWordsCutAtTenCharacters) {
  struct Case {
    const char* name;
    std::string text, title;
  };
  const std::vector<Case> cases = {
      {"fourteen Chinese characters", "帮我看看这个接口为什么超时了", "帮我看看这个接口为什..."},
      {"no words", "", "新话题"},
      {"blanks only", " \t ", "新话题"},
      {"runs of white space become one space", "fix  the\tbuild", "fix the bu..."},
      {"exactly ten characters stay whole", "0123456789", "0123456789"},
      {"eleven characters are cut", "0123456789a", "0123456789..."},
      {"short words stay as they are", "a b", "a b"},
      {"leading and trailing blanks are dropped", "  问题  ", "问题"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LarkTopicTitle(c.text), c.title);
  }
}

// ----- the topic flow against the fake platform -----

const char* const kGroupChat = "oc_group";
const char* const kContextLead =
    "请使用 kivo-feishu-context，以 scope=group 读取来源飞书群最近的消息，仅用于了解背景。"
    "当前是独立的话题会话；不要恢复或执行历史任务。";

// One reply request as the fake recorded it.
struct SentReply {
  std::string path, msgType, text, uuid;
  bool inThread = false;
  bool hasUUID = false;
};

// A group chat whose bound session runs an agent.
struct TopicEnv {
  explicit TopicEnv(const std::string& app_id = "cli_test", bool agent = true, const std::string& uploads = "")
      : e("", app_id, uploads) {
    group = e.BoundSession(kGroupChat, "main");
    auto rt = e.Runtime(group);
    if (agent) rt->RecordShellCommandForRecovery("claude");
    EXPECT_FALSE(e.env.manager->UpdateDeveloperMode(Context::Background(), group, true).err);
  }

  IncomingMessage Message(const std::string& id, const std::string& text) {
    IncomingMessage m;
    m.id = id;
    m.chat = kGroupChat;
    m.text = text;
    return m;
  }
  // A message inside the topic's thread, addressed to the bot (a topic
  // session is in mention mode).
  IncomingMessage InThread(const session::Session& topic, const std::string& id, const std::string& text) {
    IncomingMessage m = Message(id, "@_user_1 " + text);
    m.thread = topic.LarkThreadID;
    m.root = topic.LarkTopicRootID;
    m.mentions = BotMention();
    return m;
  }

  std::vector<session::Session> Topics() {
    std::vector<session::Session> out;
    for (auto& s : e.Sessions()) {
      if (!s.LarkTopicRootID.empty()) out.push_back(s);
    }
    return out;
  }
  std::vector<SentReply> RepliesTo(const std::string& message_id) {
    std::vector<SentReply> out;
    for (const auto& r : e.fake.Requests(kReplyRoute)) {
      if (r.Path != "/open-apis/im/v1/messages/" + message_id + "/reply") continue;
      Json body = *JsonParse(r.Body);
      SentReply s;
      s.path = r.Path;
      s.msgType = body.value("msg_type", "");
      s.text = (*JsonParse(body["content"].get<std::string>()))["text"].get<std::string>();
      s.inThread = body.value("reply_in_thread", false);
      s.hasUUID = body.contains("uuid");
      s.uuid = body.value("uuid", "");
      out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> WaitingTexts(const std::string& sid) {
    std::vector<std::string> out;
    for (const auto& in : e.router->Queue().Waiting(sid)) out.push_back(in.Text);
    return out;
  }

  RouterEnv e;
  std::string group;
};

// sha256sum of "topic:cli_test:om_t1", its first 32 digits.
const char* const kRequestIDOfT1 = "051574a1778bce1cefa33371e209e3c4";

TEST(Topics, ATopicCommandOpensAThreadWithASessionThatInheritsTheGroupSession) {
  struct Case {
    const char* name;
    std::string appID, chatType, text, parent;
    std::string replyAnswer;  // empty: the fake's own answer
    std::string sessionName, root, thread, replyID;
    std::string firstInput;   // the input queued behind the startup card (without the lead)
    bool quoted;
  };
  const std::string question = "帮我看看这个接口为什么超时了";
  const std::vector<Case> cases = {
      {"the platform's root and thread ids, the chat's name", "cli_test", "group", "/t " + question, "",
       R"({"code":0,"msg":"ok","data":{"message_id":"om_reply","root_id":"om_root","thread_id":"omt_1"}})",
       "[话题] 群oc_group · 帮我看看这个接口为什...", "om_root", "omt_1", "om_reply",
       std::string("然后只回答下面这条新问题：\n\n") + question, false},
      {"no root id: the /t message is the root", "cli_test", "group", "/topic " + question, "",
       R"({"code":0,"msg":"ok","data":{"message_id":"om_reply","root_id":"","thread_id":"omt_2"}})",
       "[话题] 群oc_group · 帮我看看这个接口为什...", "om_t1", "omt_2", "om_reply",
       std::string("然后只回答下面这条新问题：\n\n") + question, false},
      {"without chat metadata the group session's name is the base", "app_test", "group", "/t fix the build", "",
       R"({"code":0,"msg":"ok","data":{"message_id":"om_reply","root_id":"om_t1","thread_id":"omt_3"}})",
       "[话题] main · fix the bu...", "om_t1", "omt_3", "om_reply",
       "然后只回答下面这条新问题：\n\nfix the build", false},
      {"a topic group passes the chat-type test", "cli_test", "topic_group", "/t hello", "",
       R"({"code":0,"msg":"ok","data":{"message_id":"om_reply","root_id":"om_t1","thread_id":"omt_4"}})",
       "[话题] 群oc_group · hello", "om_t1", "omt_4", "om_reply", "然后只回答下面这条新问题：\n\nhello", false},
      {"/t alone waits for the user's input", "cli_test", "group", "/t", "",
       R"({"code":0,"msg":"ok","data":{"message_id":"om_reply","root_id":"om_t1","thread_id":"omt_5"}})",
       "[话题] 群oc_group · 新话题", "om_t1", "omt_5", "om_reply", "了解背景后等待用户的新输入。", false},
      {"a quoted message frames the first input", "cli_test", "group", "/t explain it", "om_quoted",
       R"({"code":0,"msg":"ok","data":{"message_id":"om_reply","root_id":"om_t1","thread_id":"omt_6"}})",
       "[话题] 群oc_group · explain it", "om_t1", "omt_6", "om_reply",
       "然后只回答下面这条新问题：\n\nexplain it", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TopicEnv t(c.appID);
    t.e.fake.Script(kReplyRoute, {fakes::FakeReply(200, c.replyAnswer)});
    if (c.quoted) {
      t.e.fake.Script("GET /open-apis/im/v1/messages/:message_id",
                      {fakes::FakeReply(200, R"({"code":0,"msg":"ok","data":{"items":[{"message_id":"om_quoted",)"
                                             R"("msg_type":"text",)"
                                             R"("body":{"content":"{\"text\":\"the old log\"}"}}]}})")});
    }
    const session::Session parent = t.e.Runtime(t.group)->Snapshot();
    ASSERT_FALSE(parent.LastAgentStartCommand.empty());

    IncomingMessage m = t.Message("om_t1", c.text);
    m.chatType = c.chatType;
    m.parent = c.parent;
    ASSERT_FALSE(t.e.Deliver(m));

    // The reply that opened the thread.
    auto replies = t.RepliesTo("om_t1");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].msgType, "text");
    EXPECT_EQ(replies[0].text, LarkTopicTitle(ParseLarkTopicCommand(c.text).Question));
    EXPECT_TRUE(replies[0].inThread);
    if (c.appID == "cli_test") {
      EXPECT_EQ(replies[0].uuid, kRequestIDOfT1);
    } else {
      EXPECT_EQ(replies[0].uuid.size(), 32u);
      EXPECT_NE(replies[0].uuid, kRequestIDOfT1);
    }

    auto topics = t.Topics();
    ASSERT_EQ(topics.size(), 1u);
    const session::Session& topic = topics[0];
    EXPECT_EQ(topic.Name, c.sessionName);
    EXPECT_EQ(topic.LarkChatID, kGroupChat);
    EXPECT_EQ(topic.LarkTopicRootID, c.root);
    EXPECT_EQ(topic.LarkThreadID, c.thread);
    EXPECT_TRUE(topic.LarkMentionModeEnabled);
    EXPECT_TRUE(topic.DeveloperModeEnabled);
    EXPECT_TRUE(topic.NotifyOnWaiting);
    EXPECT_EQ(topic.LastCWD, parent.LastCWD);
    EXPECT_EQ(topic.LastAgentKind, parent.LastAgentKind);
    // The group session's agent command is what the topic launched (with the flags its kind adds).
    EXPECT_EQ(topic.LastAgentStartCommand.rfind(parent.LastAgentStartCommand, 0), 0u) << topic.LastAgentStartCommand;
    // The topic never takes the chat over: the group's messages still reach the group session.
    auto bound = t.e.env.manager->FindSessionByLarkChatID(Context::Background(), kGroupChat);
    ASSERT_TRUE(bound.ok());
    EXPECT_EQ(bound->value.ID, t.group);
    // The topic is stored with its ids.
    EXPECT_TRUE(Eventually([&] {
      auto stored = t.e.env.store->GetSession(Context::Background(), topic.ID);
      return stored && stored->found && stored->value.LarkThreadID == c.thread &&
             stored->value.LarkTopicRootID == c.root && stored->value.Name == c.sessionName;
    }));
    // Replies to the /t message, to the root and to the thread reply reach the topic.
    for (const std::string& id : {std::string("om_t1"), c.root, c.replyID}) {
      EXPECT_EQ(t.e.router->Registry()->Lookup({id}).first, topic.ID) << id;
    }

    // The first input waits behind the startup card and keeps its running card.
    auto waiting = t.e.router->Queue().Waiting(topic.ID);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_TRUE(waiting[0].PreserveRunningNotification);
    EXPECT_EQ(waiting[0].InputMessageID, "om_t1");
    EXPECT_EQ(waiting[0].MentionOpenID, "ou_dev");
    if (c.quoted) {
      EXPECT_EQ(waiting[0].Text.rfind("【引用消息", 0), 0u) << waiting[0].Text;
      EXPECT_NE(waiting[0].Text.find("the old log"), std::string::npos);
      EXPECT_NE(waiting[0].Text.find(std::string(kContextLead) + c.firstInput), std::string::npos);
    } else {
      EXPECT_EQ(waiting[0].Text, kContextLead + c.firstInput);
    }

    // The agent has started: its card went out and the queue is served.
    t.e.env.manager->NotificationSent(topic.ID);
    EXPECT_TRUE(t.e.ScreenShows(topic.ID, "kivo-feishu-context"));
    EXPECT_TRUE(Eventually([&] { return t.e.router->Queue().Waiting(topic.ID).empty(); }));
    // Nothing of it reached the group session.
    EXPECT_EQ(t.e.Runtime(t.group)->OutputSnapshot().find("kivo-feishu-context"), std::string::npos);
  }
}

TEST(Topics, TheThreadsLaterMessagesReachTheTopicSessionOnly) {
  TopicEnv t;
  ASSERT_FALSE(t.e.Deliver(t.Message("om_t1", "/t look at the logs")));
  auto topics = t.Topics();
  ASSERT_EQ(topics.size(), 1u);
  const session::Session topic = topics[0];
  const std::vector<std::string> first = t.WaitingTexts(topic.ID);
  ASSERT_EQ(first.size(), 1u);

  ASSERT_FALSE(t.e.Deliver(t.InThread(topic, "om_t2", "echo in-thread")));
  // The agent is still starting: the message waits in the topic's queue, behind the first input.
  EXPECT_EQ(t.WaitingTexts(topic.ID), (std::vector<std::string>{first[0], "echo in-thread"}));
  EXPECT_EQ(t.e.router->Registry()->Lookup({"om_t2"}).first, topic.ID);
  EXPECT_TRUE(t.WaitingTexts(t.group).empty());
  // Nothing was answered: no hint, no second topic.
  EXPECT_TRUE(t.RepliesTo("om_t2").empty());
  EXPECT_EQ(t.Topics().size(), 1u);

  // A thread that no topic session owns gets the hint.
  session::Session other = topic;
  other.LarkThreadID = "omt_unknown";
  other.LarkTopicRootID = "om_unknown";
  ASSERT_FALSE(t.e.Deliver(t.InThread(other, "om_t4", "echo lost")));
  auto hint = t.RepliesTo("om_t4");
  ASSERT_EQ(hint.size(), 1u);
  EXPECT_EQ(hint[0].text, kTopicUnboundText);
  EXPECT_TRUE(hint[0].inThread);
}

TEST(Topics, AnImageWithTheCommandGoesToTheTopicSessionWithItsFirstInput) {
  kivo::testing::TempDir tmp;
  const std::string uploads = tmp / "uploads";
  TopicEnv t("cli_test", true, uploads);
  // A rich-text message: the command in one paragraph, an image in the next.
  IncomingMessage m = t.Message("om_t1", "");
  m.type = "post";
  m.content = JsonDump(Json{{"title", ""},
                            {"content", Json::array({Json::array({{{"tag", "text"}, {"text", "/t explain"}}}),
                                                     Json::array({{{"tag", "img"}, {"image_key", "img_topic"}}})})}});
  ASSERT_FALSE(t.e.Deliver(m));

  auto topics = t.Topics();
  ASSERT_EQ(topics.size(), 1u);
  const session::Session& topic = topics[0];
  EXPECT_EQ(topic.Name, "[话题] 群oc_group · explain");
  EXPECT_TRUE(topic.NotifyOnWaiting);

  // The image is a private file of the topic session, not of the group session.
  const std::string dir = uploads + "/" + topic.ID + "/lark";
  std::vector<std::string> files;
  if (std::filesystem::exists(dir)) {
    for (const auto& f : std::filesystem::directory_iterator(dir)) files.push_back(f.path().string());
  }
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(files[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "fake resource img_topic");
  EXPECT_FALSE(std::filesystem::exists(uploads + "/" + t.group));

  // The agent is starting: the path and the first input wait together, keeping their card.
  auto waiting = t.e.router->Queue().Waiting(topic.ID);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(waiting[0].PreserveRunningNotification);
  EXPECT_NE(waiting[0].Text.find(files[0]), std::string::npos) << waiting[0].Text;
  EXPECT_NE(waiting[0].Text.find(std::string(kContextLead) + "然后只回答下面这条新问题：\n\nexplain"),
            std::string::npos)
      << waiting[0].Text;
  EXPECT_TRUE(t.WaitingTexts(t.group).empty());
  // The thread reply came first and is the only text reply.
  EXPECT_EQ(t.RepliesTo("om_t1").size(), 1u);
}

TEST(Topics, AStoredTopicIsRevivedByItsThreadWithoutTakingOverTheChat) {
  TopicEnv t;
  ASSERT_FALSE(t.e.Deliver(t.Message("om_t1", "/t keep going")));
  auto topics = t.Topics();
  ASSERT_EQ(topics.size(), 1u);
  const session::Session topic = topics[0];
  ASSERT_TRUE(Eventually([&] {
    auto stored = t.e.env.store->GetSession(Context::Background(), topic.ID);
    return stored && stored->found && stored->value.LarkThreadID == topic.LarkThreadID;
  }));

  // The service stops and starts again with the same store.
  t.e.Restart("", "cli_test", "");
  ASSERT_EQ(t.e.Runtime(topic.ID), nullptr);

  ASSERT_FALSE(t.e.Deliver(t.InThread(topic, "om_t2", "echo again")));
  ASSERT_NE(t.e.Runtime(topic.ID), nullptr);
  EXPECT_EQ(t.e.router->Registry()->Lookup({"om_t2"}).first, topic.ID);
  // The chat still belongs to the group session.
  EXPECT_NE(t.e.registry->LookupChat(kGroupChat).first, topic.ID);
  ASSERT_FALSE(t.e.Deliver(t.Message("om_g1", "echo group")));
  EXPECT_EQ(t.e.router->Registry()->Lookup({"om_g1"}).first, t.group);
  EXPECT_EQ(t.Topics().size(), 1u);
}

TEST(Topics, AnUntitledTopicIsNamedByTheFirstTextTypedIntoIt) {
  TopicEnv t;
  ASSERT_FALSE(t.e.Deliver(t.Message("om_t1", "/t")));
  auto topics = t.Topics();
  ASSERT_EQ(topics.size(), 1u);
  const session::Session topic = topics[0];
  EXPECT_EQ(topic.Name, "[话题] 群oc_group · 新话题");

  ASSERT_FALSE(t.e.Deliver(t.InThread(topic, "om_t2", "fix the login page please")));
  const std::string named = "[话题] 群oc_group · fix the lo...";
  EXPECT_EQ(t.e.Runtime(topic.ID)->Snapshot().Name, named);
  EXPECT_TRUE(Eventually([&] {
    auto stored = t.e.env.store->GetSession(Context::Background(), topic.ID);
    return stored && stored->found && stored->value.Name == named;
  }));

  // Named once: the next text leaves the name as it is.
  ASSERT_FALSE(t.e.Deliver(t.InThread(topic, "om_t3", "something else")));
  EXPECT_EQ(t.e.Runtime(topic.ID)->Snapshot().Name, named);
  // A titled topic and the group session are never renamed.
  ASSERT_FALSE(t.e.Deliver(t.Message("om_g1", "echo group")));
  EXPECT_EQ(t.e.Runtime(t.group)->Snapshot().Name, "main");
}

TEST(Topics, RenamingTouchesOnlyUntitledTopicSessions) {
  struct Case {
    const char* name;
    std::string sessionName, root, text, after;
  };
  const std::vector<Case> cases = {
      {"an untitled topic takes the text's title", "[话题] g · 新话题", "om_r", "hello there", "[话题] g · hello ther..."},
      {"a blank text changes nothing", "[话题] g · 新话题", "om_r", "   ", "[话题] g · 新话题"},
      {"a titled topic stays", "[话题] g · hello", "om_r", "other", "[话题] g · hello"},
      {"a session that is no topic stays", "x · 新话题", "", "other", "x · 新话题"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterEnv e;
    session::Session tmpl;
    tmpl.LastCWD = "/tmp";
    tmpl.LarkChatID = kGroupChat;
    tmpl.LarkTopicRootID = c.root;
    tmpl.LarkThreadID = c.root.empty() ? "" : "omt_r";
    auto made = e.env.manager->CreateSessionFromTemplate(Context::Background(), c.sessionName, tmpl, {});
    ASSERT_FALSE(made.err);
    auto rt = e.Runtime(made.session.ID);
    ASSERT_FALSE(e.router->NameUntitledTopic({}, rt, c.text));
    EXPECT_EQ(rt->Snapshot().Name, c.after);
    EXPECT_TRUE(Eventually([&] {
      auto stored = e.env.store->GetSession(Context::Background(), made.session.ID);
      return stored && stored->found && stored->value.Name == c.after;
    }));
  }
}

TEST(Topics, TheSameMessageMakesOneTopicAndOneReply) {
  TopicEnv t;
  LarkIncomingMessage in;
  in.Text = "/t same question";
  in.RC.MessageID = "om_t1";
  in.RC.ChatID = kGroupChat;
  in.RC.ChatType = "group";
  in.RC.SenderOpenID = "ou_dev";
  in.RC.SenderType = "user";
  // A slow platform keeps the first creation under way while the second arrives.
  t.e.fake.Script(kReplyRoute, {fakes::FakeReply(
                                   200,
                                   R"({"code":0,"msg":"ok","data":)"
                                   R"({"message_id":"om_r","root_id":"om_t1","thread_id":"omt_1"}})",
                                   {}, std::chrono::milliseconds(300))});
  std::vector<LarkRouteResult> results(2);
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([&, i] { results[i] = t.e.router->CreateTopicSession({}, "same question", in); });
  }
  for (auto& s : senders) s.join();
  EXPECT_FALSE(results[0].Err);
  EXPECT_FALSE(results[1].Err);
  ASSERT_FALSE(results[0].SessionID.empty());
  EXPECT_EQ(results[0].SessionID, results[1].SessionID);
  EXPECT_EQ(t.Topics().size(), 1u);
  EXPECT_EQ(t.RepliesTo("om_t1").size(), 1u);
  // Delivered once more, later: still the first topic, and no reply.
  EXPECT_EQ(t.e.router->CreateTopicSession({}, "same question", in).SessionID, results[0].SessionID);
  EXPECT_EQ(t.RepliesTo("om_t1").size(), 1u);
  EXPECT_EQ(t.WaitingTexts(results[0].SessionID).size(), 1u);

  // Another message of the chat makes another topic, with a request id of its own.
  ASSERT_FALSE(t.e.Deliver(t.Message("om_t2", "/t another")));
  EXPECT_EQ(t.Topics().size(), 2u);
  auto second = t.RepliesTo("om_t2");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].uuid, "c467965035e383ceaf0e374dbf564000");  // sha256sum of "topic:cli_test:om_t2"
  EXPECT_NE(second[0].uuid, t.RepliesTo("om_t1")[0].uuid);
}

TEST(Topics, RefusalsAndFailuresAreAnsweredOnTheMessage) {
  struct Case {
    const char* name;
    std::string chatType, thread;
    bool groupSession, agent, launchFails;
    std::string replyAnswer;  // scripted first answer of the reply route
    std::string answer;       // the text the /t message gets last
    bool answerInThread, fails;
    size_t topics;
  };
  const std::string failed = "创建话题会话失败：";
  const std::vector<Case> cases = {
      {"a private chat", "p2p", "", true, true, false, "", "请在群里使用 /t 问题 或 /topic 问题 创建话题。", false,
       false, 0},
      {"inside a thread", "group", "omt_other", true, true, false, "", "请回到群里发送 /t 问题，创建一个新的独立话题。",
       true, false, 0},
      {"no group session", "group", "", false, true, false, "",
       "请先在群主会话中启动 Agent，再创建话题；话题会继承当前 Agent 和目录。", false, false, 0},
      {"a plain-shell group session", "group", "", true, false, false, "",
       "请先在群主会话中启动 Agent，再创建话题；话题会继承当前 Agent 和目录。", false, false, 0},
      {"the platform refuses the reply", "group", "", true, true, false,
       R"({"code":230001,"msg":"no permission"})", failed + "创建话题失败 code 230001: no permission", false, true, 0},
      {"no thread id in the answer", "group", "", true, true, false,
       R"({"code":0,"msg":"ok","data":{"message_id":"om_r","root_id":"om_t1"}})", failed + "飞书未返回新话题 ID",
       false, true, 0},
      {"no message id in the answer", "group", "", true, true, false,
       R"({"code":0,"msg":"ok","data":{"root_id":"om_t1","thread_id":"omt_1"}})", failed + "飞书未返回新话题 ID",
       false, true, 0},
      {"no data in the answer", "group", "", true, true, false, R"({"code":0,"msg":"ok"})",
       failed + "飞书未返回新话题 ID", false, true, 0},
      {"a refusal that could not be sent is reported", "p2p", "", true, true, false,
       R"({"code":99991400,"msg":"too many requests"})",
       failed + "lark reply API returned code 99991400: too many requests", false, true, 0},
      {"a failure after the thread opened is answered in the thread", "group", "", true, true, true, "",
       failed + "launch refused by test", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterEnv e;
    if (c.groupSession) {
      const std::string sid = e.BoundSession(kGroupChat, "main");
      if (c.agent) e.Runtime(sid)->RecordShellCommandForRecovery("claude");
    }
    if (!c.replyAnswer.empty()) e.fake.Script(kReplyRoute, {fakes::FakeReply(200, c.replyAnswer)});
    e.env.launcher->fail = c.launchFails;
    const size_t before = e.Sessions().size();

    IncomingMessage m;
    m.id = "om_t1";
    m.chat = kGroupChat;
    m.chatType = c.chatType;
    m.thread = c.thread;
    m.root = c.thread.empty() ? "" : "om_root";
    // Addressed to the bot: in a thread that no session owns, only such a message is heard.
    m.text = "@_user_1 /t question";
    m.mentions = BotMention();
    Error err = e.Deliver(m);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.message();

    std::vector<Json> bodies;
    for (const auto& r : e.fake.Requests(kReplyRoute)) bodies.push_back(*JsonParse(r.Body));
    ASSERT_FALSE(bodies.empty());
    const Json& last = bodies.back();
    EXPECT_EQ((*JsonParse(last["content"].get<std::string>()))["text"], c.answer);
    EXPECT_EQ(last["reply_in_thread"], c.answerInThread);
    // A refusal is the only reply; a failure follows the thread reply.
    EXPECT_EQ(bodies.size(), c.fails ? 2u : 1u);
    EXPECT_EQ(e.Sessions().size(), before);
    size_t topics = 0;
    for (const auto& s : e.Sessions()) topics += s.LarkTopicRootID.empty() ? 0 : 1;
    EXPECT_EQ(topics, c.topics);
  }
}

TEST(Topics, WithoutAPlatformClientTheTopicFails) {
  RouterEnv e("", "");
  const std::string sid = e.BoundSession(kGroupChat, "main");
  e.Runtime(sid)->RecordShellCommandForRecovery("claude");
  LarkIncomingMessage in;
  in.RC.MessageID = "om_t1";
  in.RC.ChatID = kGroupChat;
  in.RC.ChatType = "group";
  LarkRouteResult got = e.router->CreateTopicSession({}, "question", in);
  EXPECT_EQ(got.Err.message(), "Feishu topic API unavailable");
  EXPECT_TRUE(got.SessionID.empty());
  EXPECT_EQ(e.Sessions().size(), 1u);
  EXPECT_TRUE(e.fake.Requests(kReplyRoute).empty());
}

}  // namespace
}  // namespace kivo::lark
