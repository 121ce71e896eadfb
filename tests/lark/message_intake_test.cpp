// The intake's gates and the bot-added flow, against the real session
// runtime and the fake platform.

#include <gtest/gtest.h>

#include "router_support.h"
#include "session/manager.h"

namespace kivo::lark {
namespace {

using namespace testing;

// Whether the router handled the message for the session (it remembers the
// message ids of every routed input).
bool Routed(RouterEnv& e, const std::string& message_id, const std::string& session_id) {
  // An id stored with no session is found too, with an empty session id, so the found flag alone
  // would not prove the routing. Comparing the owner also catches a message that went to the wrong
  // session.
  auto [sid, found] = e.router->Registry()->Lookup({message_id});
  return found && sid == session_id;
}

TEST(MessageIntake, TheGatesDropWhatTheBridgeMustNotActOn) {
  // The card carries readable text, so when a card is dropped the cause is its mention and not
  // empty content.
  const std::string card = JsonDump(Json{{"elements", Json::array({Json::array({{{"tag", "text"}, {"text", "echo card"}}})})}});
  struct Case {
    const char* name;
    IncomingMessage message;
    bool mentionMode = false;
    bool routed;
    // The default reads the member declared just before it, so this field must stay below routed.
    // A row that leaves it out expects a reaction exactly when the message is routed.
    bool marked = routed;  // the "THINKING" reaction
    std::vector<std::string> replies = {};
  };
  // Starts from a default message and applies the row's edit, so a row states only what sets it
  // apart from a plain text.
  auto with = [](auto&& edit) {
    IncomingMessage m;
    edit(m);
    return m;
  };
  // Names a person under the same key the texts use for a mention, "@_user_1". Only the open id
  // tells this mention from one of the bot.
  const Json otherMention = Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_someone"}}}, {"name", "X"}}});
  // The "/i" rows fix the edge of the prefix: "/i note for people" is dropped, while "/i" with
  // nothing after it and "/image" go through. The two bot rows share a sender type and differ in
  // the open id, so it is the id that marks a message as the bot's own.
  const std::vector<Case> cases = {
      {"a text is routed", with([](IncomingMessage&) {}), false, true},
      {"the ignore prefix drops it", with([](IncomingMessage& m) { m.text = "/i note for people"; }), false, false},
      {"the prefix alone is routed", with([](IncomingMessage& m) { m.text = "/i"; }), false, true},
      {"the prefix run on is routed", with([](IncomingMessage& m) { m.text = "/image"; }), false, true},
      {"the bot's own message is dropped",
       with([](IncomingMessage& m) { m.senderType = "bot"; m.sender = kBotOpenID; }), false, false},
      {"another bot's message is routed", with([](IncomingMessage& m) { m.senderType = "bot"; m.sender = "ou_other_bot"; }),
       false, true},
      {"a card without mention is dropped", with([&](IncomingMessage& m) { m.type = "interactive"; m.content = card; }),
       false, false},
      {"a card mentioning someone else is dropped",
       with([&](IncomingMessage& m) { m.type = "interactive"; m.content = card; m.mentions = otherMention; }), false,
       false},
      {"a card mentioning the bot is routed",
       with([&](IncomingMessage& m) { m.type = "interactive"; m.content = card; m.mentions = BotMention(); }), false,
       true},
      {"mention mode drops a message without the bot's mention", with([](IncomingMessage&) {}), true, false},
      {"mention mode routes a message that mentions the bot",
       with([](IncomingMessage& m) { m.text = "@_user_1 echo hi"; m.mentions = BotMention(); }), true, true},
      {"a direct chat is never gated by mention mode", with([](IncomingMessage& m) { m.chatType = "p2p"; }), true, true},
      {"a sticker is an attachment: marked, its file pending",
       with([](IncomingMessage& m) { m.type = "sticker"; m.content = R"({"file_key":"k"})"; }), false, true, true,
       {"文件已上传成功，等待你的说明后执行。"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterEnv e;
    // The chat is bound before the message arrives, so a message that is not routed was stopped by
    // a gate and not by the lack of a session.
    const std::string sid = e.BoundSession(c.message.chat);
    if (c.mentionMode) {
      ASSERT_FALSE(e.env.manager->UpdateLarkMentionMode(Context::Background(), sid, true).err);
    }
    // A dropped message is no error to the caller. The drop shows only in the registry, the
    // reactions and the replies checked below.
    ASSERT_FALSE(e.Deliver(c.message));
    EXPECT_EQ(Routed(e, c.message.id, sid), c.routed);
    EXPECT_EQ(e.Reactions(c.message.id), c.marked ? 1u : 0u);
    // The list is empty in all rows but the sticker's, which makes this the check that a gate
    // drops a message without a word in the chat.
    EXPECT_EQ(e.Replies(), c.replies);
  }
}

TEST(MessageIntake, UnreadableContentIsAnsweredAndARepeatIsMarkedButNotTypedTwice) {
  RouterEnv e;
  const std::string sid = e.BoundSession("oc_group");
  IncomingMessage post;
  post.id = "om_post";
  post.type = "post";
  // Valid JSON with an empty content list: it parses, yet there is nothing to type into a
  // terminal.
  post.content = R"({"content":[]})";
  ASSERT_FALSE(e.Deliver(post));
  EXPECT_EQ(e.Replies("om_post"), std::vector<std::string>{kUnreadableContentText});
  // The notice takes the place of the reaction, since no work begins on this message.
  EXPECT_EQ(e.Reactions("om_post"), 0u);

  // An empty message that replies to another one is routed.
  IncomingMessage reply = post;
  // The copy keeps the empty content and changes only the ids, so the parent alone turns an
  // unreadable message into one that is accepted.
  reply.id = "om_reply";
  reply.parent = "om_earlier";
  ASSERT_FALSE(e.Deliver(reply));
  EXPECT_EQ(e.Reactions("om_reply"), 1u);

  IncomingMessage text;
  text.id = "om_twice";
  // The output looked for is twice-21, the tag with 20 + 1 worked out.
  text.text = session::testing::MarkerCommand("twice", 20, 1);
  text.text.pop_back();
  ASSERT_FALSE(e.Deliver(text));
  ASSERT_FALSE(e.Deliver(text));
  // Both deliveries carry the same message id. The repeat gets its own reaction, so the count is
  // 2, while the command below must have run once.
  EXPECT_EQ(e.Reactions("om_twice"), 2u);
  ASSERT_TRUE(e.ScreenShows(sid, "twice-21"));
  auto out = e.Runtime(sid)->OutputSnapshot();
  // The second search starts one character after the first hit, so it can find only a further run
  // of the command.
  size_t first = out.find("twice-21");
  EXPECT_EQ(out.find("twice-21", first + 1), std::string::npos) << out;
}

TEST(MessageIntake, SendersWithAndWithoutADeveloper) {
  struct Case {
    const char* name;
    std::string developer, sender, chat, chatType;
    bool named;  // the text names a session bound to another chat
    bool reaches;
    bool refused;
    bool contactAssistant;  // the bridge can make a person's group with the developer
  };
  // An empty developer lifts the restriction for everyone. With one set, others may still type
  // into the session bound to their own chat, but may not start a session in a new group or name a
  // session of another chat.
  const std::vector<Case> cases = {
      {"no developer: anyone starts a session in a group", "", "ou_any", "oc_new", "group", false, true, false, true},
      {"the developer starts a session", "ou_dev", "ou_dev", "oc_new", "group", false, true, false, true},
      {"someone else starts none", "ou_dev", "ou_other", "oc_new", "group", false, false, true, true},
      {"someone else starts none in a private chat", "ou_dev", "ou_other", "oc_p2p", "p2p", false, false, true,
       false},
      {"someone else writing privately gets a session of their own through the contact assistant", "ou_dev",
       "ou_other", "oc_p2p", "p2p", false, true, false, true},
      {"a member types into the session bound to the chat", "ou_dev", "ou_other", "oc_bound", "group", false, true,
       false, true},
      {"no developer: anyone names a session", "", "ou_any", "oc_new", "group", true, true, false, true},
      {"the developer names a session from another chat", "ou_dev", "ou_dev", "oc_new", "group", true, true, false,
       true},
      {"someone else naming a session from another chat is refused", "ou_dev", "ou_other", "oc_new", "group", true,
       false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterEnv e(c.developer);
    // Taking the hook away is what separates the two private-chat rows: without it the sender is
    // refused, with it they get a session. It has to happen before the message is delivered.
    if (!c.contactAssistant) e.bridge->Seams().createContactChat = nullptr;
    // Bound in each case, also where the message comes from elsewhere, so that a wrongly chosen
    // existing session can be told from a new one.
    const std::string bound = e.BoundSession("oc_bound");
    const size_t before = e.Sessions().size();
    IncomingMessage m;
    m.sender = c.sender;
    m.chat = c.chat;
    m.chatType = c.chatType;
    // Putting the session id into the text is what names the session. With sess-1 bound, the text
    // is "echo for-sess-1".
    m.text = c.named ? "echo for-" + bound : "echo hello";
    ASSERT_FALSE(e.Deliver(m));
    if (c.refused) {
      EXPECT_EQ(e.Replies(m.id), std::vector<std::string>{kDeveloperOnlyText});
      // A refusal must leave no trace: no session, no registry entry for the message and no chat
      // made on the platform.
      EXPECT_EQ(e.Sessions().size(), before);
      EXPECT_FALSE(e.router->Registry()->Lookup({m.id}).second);
      EXPECT_TRUE(e.fake.Requests(kChatCreateRoute).empty());
      continue;
    }
    EXPECT_TRUE(e.Replies(m.id).empty());
    auto [sid, found] = e.router->Registry()->Lookup({m.id});
    ASSERT_TRUE(found);
    // Rows that were not refused must say that they reach a session, so a row whose two columns
    // contradict each other fails here.
    EXPECT_EQ(c.reaches, true);
    // A named session or a bound chat leads to the session that exists, and the count stays. Any
    // other accepted message adds exactly one session.
    if (c.named || c.chat == "oc_bound") {
      EXPECT_EQ(sid, bound);
      EXPECT_EQ(e.Sessions().size(), before);
    } else {
      EXPECT_NE(sid, bound);
      EXPECT_EQ(e.Sessions().size(), before + 1);
    }
    EXPECT_TRUE(e.ScreenShows(sid, c.named ? "for-" + bound : "hello"));
  }
}

TEST(MessageIntake, AnotherChatsSessionIsTheDevelopersAlone) {
  // Reply finds the session through the id of a card it sent. Latest gives no such hint, so the
  // router falls back on the session that last notified.
  enum class Way { Reply, Latest };
  struct Case {
    const char* name;
    std::string developer, sender, chat, chatType;
    Way way;
    bool refused;
  };
  // The chat types "" and "meeting" stand for chats the router cannot place. There the latest
  // session is used instead of a new one, and with a developer set only the developer may reach it
  // that way.
  const std::vector<Case> cases = {
      {"someone else replying to the session's card from another group", "ou_dev", "ou_other", "oc_other", "group",
       Way::Reply, true},
      {"someone else replying to it from a chat of no known type", "ou_dev", "ou_other", "oc_other", "", Way::Reply,
       true},
      {"the developer replying to it from another group", "ou_dev", "ou_dev", "oc_other", "group", Way::Reply, false},
      {"a member replying to it in its own chat", "ou_dev", "ou_other", "oc_bound", "group", Way::Reply, false},
      {"no developer: anyone replies to it", "", "ou_any", "oc_other", "group", Way::Reply, false},
      {"someone else from a chat of no known type reaches the latest session", "ou_dev", "ou_other", "oc_other", "",
       Way::Latest, true},
      {"someone else from a chat of an unknown type", "ou_dev", "ou_other", "oc_other", "meeting", Way::Latest, true},
      {"the developer from a chat of no known type", "ou_dev", "ou_dev", "oc_other", "", Way::Latest, false},
      {"no developer: anyone from a chat of no known type", "", "ou_any", "oc_other", "", Way::Latest, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterEnv e(c.developer);
    const std::string bound = e.BoundSession("oc_bound");
    // Launches are counted from zero, so the last index is the terminal of the session just bound.
    // It is taken here so that its writes can be read after a refusal.
    auto term = e.env.launcher->TerminalAt(e.env.launcher->Launches() - 1);
    // One call serves both ways: it ties the card to the session and makes that session the latest
    // notified.
    e.registry->Remember(bound, {"om_card"});
    IncomingMessage m;
    m.sender = c.sender;
    m.chat = c.chat;
    m.chatType = c.chatType;
    m.text = "echo reached";
    if (c.way == Way::Reply) m.parent = m.root = "om_card";
    // Without this state the Latest rows would test nothing, so it is checked before the message
    // goes out.
    ASSERT_EQ(e.registry->LatestNotifiedSessionID(), bound);
    ASSERT_FALSE(e.Deliver(m));
    if (c.refused) {
      EXPECT_EQ(e.Replies(m.id), std::vector<std::string>{kDeveloperOnlyText});
      EXPECT_FALSE(e.router->Registry()->Lookup({m.id}).second);
      // The one session is the bound one; a refused sender must not be given a fresh session
      // instead.
      EXPECT_EQ(e.Sessions().size(), 1u);
      // Typing happens before the router returns: nothing was typed.
      for (const auto& w : term->Writes()) EXPECT_EQ(w.find("reached"), std::string::npos) << w;
      continue;
    }
    EXPECT_TRUE(e.Replies(m.id).empty());
    EXPECT_TRUE(Routed(e, m.id, bound));
    EXPECT_TRUE(e.ScreenShows(bound, "reached"));
  }
}

TEST(MessageIntake, TheAssistantAnswersPeopleOnly) {
  struct Case {
    const char* name;
    bool assistantMode;
    std::string senderType;
    bool routed;
  };
  // The first three rows differ only in the sender type, so they show that assistant mode turns
  // away apps and bots by type. The last row shows that the rule ends with the mode.
  const std::vector<Case> cases = {
      {"a person mentioning the developer is answered for the developer", true, "user", true},
      {"an app mentioning the developer is dropped", true, "app", false},
      {"a bot mentioning the developer is dropped", true, "bot", false},
      {"without assistant mode an app's message is an ordinary input", false, "app", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterEnv e("ou_dev");
    const std::string sid = e.BoundSession("oc_group");
    auto term = e.env.launcher->TerminalAt(e.env.launcher->Launches() - 1);
    if (c.assistantMode) {
      // The mode belongs to the session and must be on before the message comes in.
      ASSERT_FALSE(e.env.manager->UpdateAssistantMode(Context::Background(), sid, true).err);
    }
    IncomingMessage m;
    // The counter is raised here and used again in the text, so the first case sends om_assist_1
    // and looks for assisted-1.
    m.id = "om_assist_" + std::to_string(++n);
    m.sender = "ou_sender";
    m.senderType = c.senderType;
    m.text = "@_user_1 echo assisted-" + std::to_string(n);
    // The mention carries the developer's open id and not the bot's, which is what makes the
    // message one for the assistant.
    m.mentions = Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_dev"}}}, {"name", "Dev"}}});
    ASSERT_FALSE(e.Deliver(m));
    EXPECT_EQ(Routed(e, m.id, sid), c.routed);
    EXPECT_EQ(e.Reactions(m.id), c.routed ? 1u : 0u);
    EXPECT_TRUE(e.Replies(m.id).empty());
    // A routed input is typed by its session's pipeline a moment after the
    // frame is answered; one that was not routed was never handed to it.
    auto typed = [&] {
      for (const auto& w : term->Writes()) {
        if (w.find("assisted-" + std::to_string(n)) != std::string::npos) return true;
      }
      return false;
    };
    if (c.routed) {
      EXPECT_TRUE(Eventually(typed));
    } else {
      EXPECT_FALSE(typed());
    }
  }
}

TEST(MessageIntake, TheBotAddedToAGroup) {
  struct Case {
    const char* name;
    std::string developer, operatorID;
    bool external, alreadyBound;
    bool creates;
    std::string chatText;  // posted into the chat
  };
  // When an operator other than the developer is refused, the notice is posted into the group. The
  // external group and the chat already bound get no text at all.
  const std::vector<Case> cases = {
      {"a new group gets a session", "", "ou_any", false, false, true, "oc_added: 已创建并绑定会话「build」，请 @机器人发送任务。"},
      {"the developer adds the bot", "ou_dev", "ou_dev", false, false, true,
       "oc_added: 已创建并绑定会话「build」，请 @机器人发送任务。"},
      {"someone else adds the bot", "ou_dev", "ou_other", false, false, false, "oc_added: 只有开发者可以执行此操作"},
      {"an external group", "", "ou_any", true, false, false, ""},
      {"a bound chat switches mention mode on", "", "ou_any", false, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterEnv e(c.developer);
    std::string bound;
    if (c.alreadyBound) bound = e.BoundSession("oc_added");
    const size_t before = e.Sessions().size();
    // Chat id and name are padded with blanks on purpose: the session must come out as "build"
    // bound to "oc_added", so both have to be trimmed first.
    Json envelope = {{"schema", "2.0"},
                     {"header", {{"event_type", "im.chat.member.bot.added_v1"}}},
                     {"event",
                      {{"chat_id", " oc_added "}, {"name", " build "}, {"external", c.external},
                       {"operator_id", {{"open_id", c.operatorID}}}}}};
    ASSERT_FALSE(e.router->HandleP2ChatMemberBotAdded(Context::Background(), envelope));
    auto sessions = e.Sessions();
    EXPECT_EQ(sessions.size(), before + (c.creates ? 1 : 0));
    EXPECT_EQ(e.ChatTexts(), c.chatText.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.chatText});
    // In the creating rows no session existed before, so the loop sees only the new one. In the
    // row with a bound chat it sees the session that was there.
    for (const auto& s : sessions) {
      if (c.creates) {
        EXPECT_EQ(s.Name, "build");
        EXPECT_EQ(s.LarkChatID, "oc_added");
        EXPECT_TRUE(s.LarkMentionModeEnabled);
        EXPECT_TRUE(s.NotifyOnWaiting);
      }
      if (c.alreadyBound) {
        EXPECT_TRUE(s.LarkMentionModeEnabled);
      }
    }
    // The new session is bound to the group the bot joined, so no separate chat may be requested.
    EXPECT_TRUE(e.fake.Requests(kChatCreateRoute).empty());
  }
  RouterEnv e;
  // The chat id is present and the name is only blanks, so this also shows that a name trimmed to
  // nothing counts as missing.
  Json missing = {{"event", {{"chat_id", "oc_x"}, {"name", "  "}}}};
  Error err = e.router->HandleP2ChatMemberBotAdded(Context::Background(), missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "lark bot-added event missing chat id or name");
}

TEST(MessageIntake, TheLegacyEventIsGatedAndRouted) {
  RouterEnv e;
  // Unlike the tables above, the rows share one environment and one session, so each needs a
  // message id of its own.
  const std::string sid = e.BoundSession("oc_group");
  struct Case {
    const char* name;
    Json event;
    bool routed;
  };
  // The legacy event has flat fields, and its text may come as "text" or as "text_without_at_bot",
  // here with blanks around it. An event with neither is dropped without an error.
  const std::vector<Case> cases = {
      {"text without the bot's mention", {{"open_message_id", "om_l1"}, {"open_chat_id", "oc_group"},
                                          {"chat_type", "group"}, {"open_id", "ou_a"}, {"text_without_at_bot", " echo legacy-1 "}}, true},
      {"a sender with the bot's open id is not compared with the bot",
       {{"open_message_id", "om_l2"}, {"open_chat_id", "oc_group"}, {"chat_type", "group"},
        {"open_id", kBotOpenID}, {"text", "echo legacy-2"}}, true},
      {"the ignore prefix", {{"open_message_id", "om_l3"}, {"open_chat_id", "oc_group"}, {"chat_type", "group"},
                             {"open_id", "ou_a"}, {"text", "/i legacy"}}, false},
      {"no text", {{"open_message_id", "om_l4"}, {"open_chat_id", "oc_group"}, {"open_id", "ou_a"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json envelope = {{"event", c.event}};
    // Added here for all rows, so the table holds only the fields that vary.
    envelope["event"]["type"] = "message";
    ASSERT_FALSE(e.router->HandleP1MessageReceive(Context::Background(), envelope));
    const std::string id = c.event["open_message_id"].get<std::string>();
    EXPECT_EQ(Routed(e, id, sid), c.routed);
    EXPECT_EQ(e.Reactions(id), c.routed ? 1u : 0u);
  }
  // Checked after the loop: both routed texts must have run in the one shared session.
  EXPECT_TRUE(e.ScreenShows(sid, "legacy-1"));
  EXPECT_TRUE(e.ScreenShows(sid, "legacy-2"));
  // No message of the legacy event asked who the bot is.
  EXPECT_TRUE(e.fake.Requests("GET /open-apis/bot/v3/info").empty());
}

}  // namespace
}  // namespace kivo::lark
