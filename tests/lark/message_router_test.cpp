// Chat messages on their way to terminals: sessions found, made and revived
// for chats, "/stop" and "/c", and the queue a busy session's inputs wait in.

#include <gtest/gtest.h>

#include <thread>

#include "router_support.h"
#include "session/manager.h"

namespace kivo::lark {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The sender keeps its default, so tests that depend on who writes must set it themselves.
IncomingMessage Text(const std::string& id, const std::string& chat, const std::string& text,
                 const std::string& chat_type = "group") {
  IncomingMessage m;
  m.id = id;
  m.chat = chat;
  m.chatType = chat_type;
  m.text = text;
  return m;
}

// A command whose result (not its echo) proves it ran.
std::string Marked(const std::string& tag, int a) { return "echo " + tag + "-$((" + std::to_string(a) + "+1))"; }
// The text to look for after Marked: Marked("ran", 41) types "echo ran-$((41+1))" and the shell
// prints "ran-42". The typed line never contains "ran-42", so its echo cannot pass for the result.
std::string Mark(const std::string& tag, int a) { return tag + "-" + std::to_string(a + 1); }

TEST(MessageRouter, AChatTextIsTypedIntoItsBoundSessionAndRunsThere) {
  RouterEnv e;
  const std::string sid = e.BoundSession("oc_group");
  ASSERT_FALSE(e.Deliver(Text("om_a", "oc_group", Marked("ran", 41))));
  EXPECT_TRUE(e.ScreenShows(sid, Mark("ran", 41)));
  // The screen and the store are checked apart, since output that is shown must also be saved.
  EXPECT_TRUE(e.StoreShows(sid, Mark("ran", 41)));
  EXPECT_EQ(e.Reactions("om_a"), 1u);
  auto reaction = e.fake.Requests(kReactionRoute);
  ASSERT_EQ(reaction.size(), 1u);
  EXPECT_EQ(reaction[0].Body, R"({"reaction_type":{"emoji_type":"THINKING"}})");
  // Replies to the message and to its parent now lead to the session.
  EXPECT_EQ(e.router->Registry()->Lookup({"om_a"}).first, sid);
}

// The frame of a message is answered once its input is handed to the
// session; two messages for one session that come together are typed in
// the order they came, each whole and on a line of its own, each once.
TEST(MessageRouter, TwoMessagesForOneSessionAreTypedInOrderEachOnALineOfItsOwn) {
  RouterEnv e;
  const std::string sid = e.BoundSession("oc_group");
  ASSERT_FALSE(e.Deliver(Text("om_a", "oc_group", Marked("first", 1))));
  ASSERT_FALSE(e.Deliver(Text("om_b", "oc_group", Marked("second", 2))));
  // Waiting for the later result is enough: if the order holds, the first result is already in the
  // output.
  ASSERT_TRUE(e.ScreenShows(sid, Mark("second", 2)));
  const std::string out = e.Runtime(sid)->OutputSnapshot();
  const size_t first = out.find(Mark("first", 1));
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_LT(first, out.find(Mark("second", 2))) << out;
  EXPECT_EQ(out.find(Mark("first", 1), first + 1), std::string::npos) << "typed twice: " << out;
  // Each command ends in "))" and begins with "echo", so this string appears only if the line
  // break between the two was lost.
  EXPECT_EQ(out.find("))echo"), std::string::npos) << "two texts ran into one line: " << out;
}

// Must equal the chat id in the scripted creation reply, since the expected bindings are compared
// with it.
constexpr const char* kMadeChat = "oc_made";

TEST(MessageRouter, AnUnboundChatGetsASession) {
  struct Case {
    const char* name;
    std::string appID, chatType, chat;
    std::string sessionName, boundChat;
    size_t chatsCreated;
    std::vector<std::string> chatTexts;
  };
  // Only "group" and "p2p" chats are bound themselves. The type is compared with its case, so
  // "Group" still gets the chat's name but is bound to a chat made for it. The two "group" rows
  // differ in the app id alone, which decides whether the name is looked up.
  const std::vector<Case> cases = {
      {"a group is named after the chat", "cli_test", "group", "oc_g", "群oc_g", "oc_g", 0, {}},
      {"without chat metadata a group is lark-session", "app_test", "group", "oc_g", "lark-session", "oc_g", 0, {}},
      {"a topic group gets a dedicated chat", "cli_test", "topic_group", "oc_t", "lark-session", kMadeChat, 1,
       {"oc_made: 已创建会话 lark-session（sess-1）。之后直接在这个对话里发消息。"}},
      {"Group with a capital letter is named but gets its own chat", "cli_test", "Group", "oc_G", "群oc_G",
       kMadeChat, 1, {"oc_made: 已创建会话 群oc_G（sess-1）。之后直接在这个对话里发消息。"}},
      {"a private chat is bound itself", "cli_test", "p2p", "oc_p", "机器人会话", "oc_p", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterEnv e("", c.appID);
    // Scripted for all rows, also those that expect no creation, so an unwanted request would
    // succeed and be caught by the count.
    e.fake.Script(kChatCreateRoute, {fakes::FakeReply(200, R"({"code":0,"msg":"ok","data":{"chat_id":"oc_made"}})")});
    ASSERT_FALSE(e.Deliver(Text("om_1", c.chat, Marked("new", 1), c.chatType)));
    auto sessions = e.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].Name, c.sessionName);
    EXPECT_EQ(sessions[0].LarkChatID, c.boundChat);
    EXPECT_TRUE(sessions[0].NotifyOnWaiting);
    auto created = e.fake.Requests(kChatCreateRoute);
    ASSERT_EQ(created.size(), c.chatsCreated);
    if (!created.empty()) {
      Json body = *JsonParse(created[0].Body);
      EXPECT_EQ(body["name"], "Kivo · " + c.sessionName);
      EXPECT_EQ(body["user_id_list"], Json::array({"ou_dev"}));
      // A search that may match only at position 0 tests for a prefix. The uuid lets the platform
      // recognise a repeated creation request, and it starts with the session's id.
      EXPECT_EQ(created[0].QueryValue("uuid").rfind("kivo-sess-1-", 0), 0u) << created[0].Query;
    }
    EXPECT_EQ(e.ChatTexts(), c.chatTexts);
    EXPECT_TRUE(e.ScreenShows(sessions[0].ID, Mark("new", 1)));
    // The next message of the chat finds the same session.
    ASSERT_FALSE(e.Deliver(Text("om_2", c.chat, Marked("again", 2), c.chatType)));
    // In the topic group the session is bound to oc_made, yet this message comes from oc_t again.
    // The first chat must therefore also lead to the session, or each message there would make
    // another one.
    EXPECT_EQ(e.Sessions().size(), 1u);
    EXPECT_TRUE(e.ScreenShows(sessions[0].ID, Mark("again", 2)));
  }
}

TEST(MessageRouter, TwoMessagesRacingForAnUnboundChatMakeOneSessionAndOneChat) {
  // The two types are slow at different steps: the topic group while its chat is created, the
  // group while its name is fetched. The second message must wait for the first in both.
  for (const std::string chatType : {"topic_group", "group"}) {
    SCOPED_TRACE(chatType);
    RouterEnv e;
    // Slow platform answers keep the first creation under way while the second message arrives.
    e.fake.Script(kChatCreateRoute, {fakes::FakeReply(200, R"({"code":0,"msg":"ok","data":{"chat_id":"oc_made"}})",
                                                      {}, 300ms)});
    e.fake.Script("GET /open-apis/im/v1/chats/:chat_id",
                  {fakes::FakeReply(200, R"({"code":0,"msg":"ok","data":{"name":"team"}})", {}, 300ms)});
    std::vector<std::thread> senders;
    // Sized before the threads start, so each writes its own element and the vector never moves.
    std::vector<Error> errs(2);
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop goes on changing it while the thread runs.
      senders.emplace_back([&, i] { errs[i] = e.Deliver(Text("om_" + std::to_string(i), "oc_race", Marked("race", i), chatType)); });
    }
    for (auto& t : senders) t.join();
    EXPECT_FALSE(errs[0]);
    EXPECT_FALSE(errs[1]);
    auto sessions = e.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    // A group is bound itself and needs no new chat. For the topic group, a second request would
    // mean that both messages created one.
    EXPECT_EQ(e.fake.Requests(kChatCreateRoute).size(), chatType == "group" ? 0u : 1u);
    EXPECT_TRUE(e.ScreenShows(sessions[0].ID, Mark("race", 0)));
    EXPECT_TRUE(e.ScreenShows(sessions[0].ID, Mark("race", 1)));
  }
}

TEST(MessageRouter, StopAndRawContent) {
  struct Case {
    const char* name;
    std::string text, chat, screen;
    std::string developer, sender;
    std::vector<std::string> replies;
    bool interrupts;
  };
  // Long enough to show that the answer to "/c" is not cut short.
  const std::string longText(30000, 'x');
  // The escaped bytes are the UTF-8 form of U+FF0F, the solidus of full-width keyboards. The two
  // rows without output expect different answers: a screen with only the set-up line counts as a
  // round still at work, a blank one as a round with no content.
  const std::vector<Case> cases = {
      {"/stop interrupts the bound session", "/stop", "oc_bound", "", "", "ou_dev", {}, true},
      {"the full-width solidus works too", "\xEF\xBC\x8Fstop", "oc_bound", "", "", "ou_dev", {}, true},
      {"/stop without a session", "/stop", "oc_none", "", "", "ou_dev", {kSessionNotFoundText}, false},
      {"/c replies with the round's text, whole, e-mail addresses redacted", "/c", "oc_bound",
       "done by a@b.com\n" + longText, "", "ou_dev", {"done by [email]\n" + longText}, false},
      {"/c never shows the shell's set-up line", "/c", "oc_bound", "export KIVO_SESSION_TOKEN=abc", "", "ou_dev",
       {"正在执行中，请稍等。"}, false},
      {"/c of a blank round", "/c", "oc_bound", "   ", "", "ou_dev", {kNoRoundContentText}, false},
      {"/c without a session", "/c", "oc_none", "", "", "ou_dev", {kSessionNotFoundText}, false},
      {"/c is for the developer alone", "/c", "oc_bound", "secret output", "ou_dev", "ou_other", {kDeveloperOnlyText},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterEnv e(c.developer);
    const std::string sid = e.BoundSession("oc_bound");
    auto rt = e.Runtime(sid);
    session::testing::roundkit::Renderer browser(rt, false);
    // The command "/c" answers from the round's text, so the screen must be set before the message
    // is delivered.
    browser.SetScreen(c.screen);
    auto term = e.env.launcher->TerminalAt(e.env.launcher->Launches() - 1);
    IncomingMessage m = Text("om_cmd", c.chat, c.text);
    m.sender = c.sender;
    ASSERT_FALSE(e.Deliver(m));
    EXPECT_EQ(e.Replies("om_cmd"), c.replies);
    bool sawInterrupt = false;
    // The byte 0x03 is Ctrl-C, and it must be a write by itself.
    for (const auto& w : term->Writes()) sawInterrupt = sawInterrupt || w == "\x03";
    EXPECT_EQ(sawInterrupt, c.interrupts);
    // The command is meant for the bridge and must not reach the shell as text, not even where it
    // finds a session.
    for (const auto& w : term->Writes()) EXPECT_EQ(w.find("/stop"), std::string::npos);
  }
}

// An agent session in a round: chat input waits for the round's end.
struct BusySession {
  RouterEnv e;
  std::string sid;
  std::shared_ptr<session::RuntimeSession> rt;
  // The first input must run in the plain shell before the agent is recorded, because from then on
  // texts are queued. The checks are EXPECT because a fatal ASSERT returns from its function and
  // cannot be used in a constructor.
  BusySession() {
    sid = e.BoundSession("oc_busy");
    rt = e.Runtime(sid);
    EXPECT_FALSE(e.Deliver(Text("om_first", "oc_busy", Marked("first", 0))));
    EXPECT_TRUE(e.ScreenShows(sid, Mark("first", 0)));
    // The shell now runs an agent, whose round the first input started.
    rt->RecordShellCommandForRecovery("claude");
  }
  void EndRound() {
    // The turn is named by the recovery key of the current snapshot, so it must be read anew for
    // each round.
    auto r = e.env.manager->CompleteAgentTurnForTurn(Context::Background(), sid, rt->Snapshot().RecoveryKey, "", "",
                                                     "done", std::nullopt);
    EXPECT_FALSE(r.err);
    // Tests send the card right after this call, and a card releases nothing while the session
    // still counts as running.
    EXPECT_TRUE(Eventually([&] { return rt->Snapshot().Status == session::SessionStatus::kWaiting; }));
  }
  std::vector<std::string> Waiting() {
    std::vector<std::string> out;
    for (const auto& in : e.router->Queue().Waiting(sid)) out.push_back(in.Text);
    return out;
  }
};

TEST(MessageRouter, ABusySessionsInputsWaitAndFollowOneRoundAtATime) {
  BusySession b;
  // Makes sure the session is in the state that queues, or the tests below would pass for the
  // wrong reason.
  ASSERT_TRUE(b.rt->ShouldQueueInputWhileRunning());
  // One message with " | " between its parts becomes two queued inputs, each with a round of its
  // own.
  ASSERT_FALSE(b.e.Deliver(Text("om_q", "oc_busy", Marked("second", 1) + " | " + Marked("third", 2))));
  EXPECT_EQ(b.Waiting(), (std::vector<std::string>{Marked("second", 1), Marked("third", 2)}));
  // The message belongs to the session as soon as it is queued, so replies to it find the session
  // before it is typed.
  EXPECT_EQ(b.e.router->Registry()->Lookup({"om_q"}).first, b.sid);

  // The round ends and its card goes out: one input follows.
  b.EndRound();
  b.e.env.manager->NotificationSent(b.sid);
  EXPECT_TRUE(b.e.ScreenShows(b.sid, Mark("second", 1)));
  // Exactly one input leaves per card; the other stays until its own turn.
  EXPECT_TRUE(Eventually([&] { return b.Waiting() == std::vector<std::string>{Marked("third", 2)}; }));
  // The next card must meet a running round. Sent before the status changes, it could release the
  // third input too early.
  EXPECT_TRUE(Eventually([&] { return b.rt->Snapshot().Status == session::SessionStatus::kRunning; }));
  // A further card while that input's round still runs lets nothing through.
  b.e.router->OnNotificationSent(b.sid);
  EXPECT_EQ(b.Waiting(), std::vector<std::string>{Marked("third", 2)});

  b.EndRound();
  b.e.router->OnNotificationSent(b.sid);
  EXPECT_TRUE(b.e.ScreenShows(b.sid, Mark("third", 2)));
  EXPECT_TRUE(b.Waiting().empty());
  // The emptied queue is removed altogether and not kept as an empty entry for the session.
  EXPECT_EQ(b.e.router->Queue().Sessions(), 0u);
  // A card with nothing queued changes nothing.
  b.e.router->OnNotificationSent(b.sid);
  EXPECT_EQ(b.e.router->Queue().Sessions(), 0u);
}

TEST(MessageRouter, DigitsAnswerABusyAgentAtOnce) {
  BusySession b;
  ASSERT_FALSE(b.e.Deliver(Text("om_digits", "oc_busy", "7")));
  EXPECT_TRUE(b.Waiting().empty());
  auto term = b.e.env.launcher->TerminalAt(b.e.env.launcher->Launches() - 1);
  EXPECT_TRUE(Eventually([&] {
    for (const auto& w : term->Writes()) {
      // The digit must be a write by itself, without a line break in it, as an agent's menu takes
      // a single key.
      if (w == "7") return true;
    }
    return false;
  }));
}

TEST(MessageRouter, ADeletedSessionsQueueIsGone) {
  BusySession b;
  ASSERT_FALSE(b.e.Deliver(Text("om_q", "oc_busy", "echo later")));
  ASSERT_EQ(b.e.router->Queue().Sessions(), 1u);
  // The deletion goes through the manager alone, so the router must hear of it to drop the queue,
  // and the registry to drop the message id.
  ASSERT_FALSE(b.e.env.manager->DeleteSession(Context::Background(), b.sid));
  EXPECT_EQ(b.e.router->Queue().Sessions(), 0u);
  EXPECT_FALSE(b.e.router->Registry()->Lookup({"om_q"}).second);
}

TEST(MessageRouter, AStoredBoundSessionIsRevivedByItsChatsNextMessage) {
  RouterEnv e;
  const std::string sid = e.BoundSession("oc_keep");
  // The binding reaches the store a little later than the session's creation. Stopping before that
  // would leave nothing to revive.
  ASSERT_TRUE(Eventually([&] {
    auto s = e.env.store->GetSession(Context::Background(), sid);
    return s && s->found && s->value.LarkChatID == "oc_keep";
  }));
  // The service stops and starts again with the same store.
  e.router.reset();
  e.env.Reset();
  session::ManagerOptions o;
  // The new registry is empty, so the chat can lead to the session only through the stored
  // binding. The same object is kept in the environment for the helpers.
  o.IsolatedMessageRegistry = e.registry = std::make_shared<LarkMessageRegistry>();
  e.env.Make(o);
  LarkReplyBridgeOptions bo;
  bo.BaseURL = e.fake.BaseURL();
  e.bridge = std::make_shared<LarkReplyBridge>("cli_test", "secret", e.env.manager, "/tmp", bo);
  e.router = std::make_shared<LarkMessageRouter>(e.bridge, e.env.manager);
  // The session is known to the store but has no runtime yet, so the one found later was started
  // by the message.
  ASSERT_EQ(e.Runtime(sid), nullptr);

  ASSERT_FALSE(e.Deliver(Text("om_back", "oc_keep", Marked("back", 6))));
  ASSERT_NE(e.Runtime(sid), nullptr);
  EXPECT_TRUE(e.ScreenShows(sid, Mark("back", 6)));
  // The count stays at one: the stored session was started again under its old id, and no second
  // one was made for the chat.
  EXPECT_EQ(e.Sessions().size(), 1u);
}

}  // namespace
}  // namespace kivo::lark
