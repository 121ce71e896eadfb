// Private messages to a bot that has a developer: each person gets a group
// with the developer and a session of their own, their messages are relayed
// into the group and typed into the session; the binding survives restarts,
// and only a group that is gone for the bot is replaced by a new one.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/temp_dir.h"
#include "lark/chat_gone.h"
#include "lark/contact_texts.h"
#include "router_support.h"
#include "session/manager.h"

namespace kivo::lark {
namespace {

using namespace testing;

constexpr const char* kDeveloper = "ou_dev";
// The last part is a parameter, so lookups of the person and of the developer share this route,
// and scripted answers are used up in the order of the lookups.
constexpr const char* kUserRoute = "GET /open-apis/contact/v3/users/:user_id";

// The chat id is derived from the sender, so two people do not share a private chat: ou_alice
// writes in oc_p2p_ou_alice. The sender type is left unset, which the router takes for a person.
IncomingMessage Private(const std::string& id, const std::string& sender, const std::string& text) {
  IncomingMessage m;
  m.id = id;
  m.chat = "oc_p2p_" + sender;
  m.chatType = "p2p";
  m.sender = sender;
  m.text = text;
  return m;
}

// A command whose result (not its echo) proves it ran.
std::string Marked(const std::string& tag, int a) { return "echo " + tag + "-$((" + std::to_string(a) + "+1))"; }
// What the command prints. Marked("first", 1) types echo first-$((1+1)), and the shell answers
// first-2, a text that the typed line does not contain.
std::string Mark(const std::string& tag, int a) { return tag + "-" + std::to_string(a + 1); }

// The platform reports its result in the body's code, where 0 is success. The HTTP status is set
// separately by the caller, so a failure can also arrive with status 200.
std::string PlatformAnswer(int64_t code, const std::string& msg = "failed") {
  return JsonDump(Json{{"code", code}, {"msg", msg}, {"data", Json::object()}});
}

// The fake platform's default user name for an open id.
std::string FakeName(const std::string& open_id) { return "用户" + open_id; }

// The router with a developer; every new group gets the next "oc_contact_<n>".
class ContactEnv : public RouterEnv {
 public:
  // uploads: as RouterEnv's (empty: a folder of the environment's own).
  explicit ContactEnv(const std::string& developer = kDeveloper, const std::string& uploads = "")
      : RouterEnv(developer, "cli_test", uploads), developer_(developer), uploads_(uploads) {
    fake.SetHandler(kChatCreateRoute, [this](const fakes::RecordedRequest&) {
      // Incremented before use, so the first group is oc_contact_1. A test that scripts an answer
      // for this route gets the scripted chat id instead.
      const int n = ++chats_;
      return fakes::FakeReply(
          200, JsonDump(Json{{"code", 0}, {"msg", "ok"}, {"data", {{"chat_id", "oc_contact_" + std::to_string(n)}}}}));
    });
  }

  // Reads the store directly, not the router's state. A failed read and a missing binding both
  // give none.
  std::optional<session::LarkContactBinding> StoredBinding(const std::string& person) {
    auto got = env.store->GetLarkContactBinding(Context::Background(), person);
    if (!got || !got->found) return std::nullopt;
    return got->value;
  }
  // Waits for the stored binding to satisfy pred; the last one read.
  std::optional<session::LarkContactBinding> BindingWhen(
      const std::string& person, const std::function<bool(const session::LarkContactBinding&)>& pred) {
    // Lives outside the lambda so that the last read can be returned. When the wait runs out this
    // may be a binding that does not satisfy pred, so a caller still has to check the fields it
    // waited for.
    std::optional<session::LarkContactBinding> last;
    Eventually([&] {
      last = StoredBinding(person);
      return last && pred(*last);
    });
    return last;
  }
  // ou_alice's first message, which opens "oc_contact_1": her binding, once
  // it is stored active for the session of that group and the session is
  // stored as the group's, as a restart finds them (none if they never are).
  std::optional<session::LarkContactBinding> OpenFirstGroup(const std::string& text) {
    Error err = Deliver(Private("om_1", "ou_alice", text));
    EXPECT_FALSE(err) << err.message();
    const std::string sid = SessionIn("oc_contact_1");
    EXPECT_FALSE(sid.empty()) << "no session in the new group";
    // Without a session id there is nothing to wait for, so the helper stops here instead of
    // running into the timeouts below.
    if (err || sid.empty()) return std::nullopt;
    auto b = BindingWhen("ou_alice", [&](const auto& b) { return b.Active && b.SessionID == sid; });
    // Checked again because BindingWhen also returns a binding that never matched.
    if (!b || !b->Active || b->SessionID != sid) {
      ADD_FAILURE() << "no active binding to " << sid;
      return std::nullopt;
    }
    // The binding and the session are separate records in the store. A restart right after the
    // binding appears could still find the session without its chat, so both are waited for.
    const bool stored = Eventually([&] {
      auto s = Stored(sid);
      return s && s->LarkChatID == "oc_contact_1";
    });
    EXPECT_TRUE(stored) << sid << " is not stored as the group's";
    return stored ? b : std::nullopt;
  }
  // The store's copy of the session, which can differ from the snapshot of a running one; a failed
  // read also gives none.
  std::optional<session::Session> Stored(const std::string& sid) {
    auto got = env.store->GetSession(Context::Background(), sid);
    if (!got || !got->found) return std::nullopt;
    return got->value;
  }
  // The session of the second group made, "oc_contact_2", which is not
  // first's; empty when there is none.
  std::string SecondGroupSession(const std::string& first) {
    // These checks do not end the calling test, and the returned id may be empty, so callers
    // assert on it before they use it.
    EXPECT_EQ(ChatsCreated(), 2u);
    const std::string sid = SessionIn("oc_contact_2");
    EXPECT_NE(sid, first);
    return sid;
  }
  // RouterEnv's restart, with this environment's developer and uploads.
  void Restart(const std::function<void()>& change = {}) { RouterEnv::Restart(developer_, "cli_test", uploads_, change); }
  // Counts the creation requests that reached the fake platform, so zero means that no group was
  // even asked for.
  size_t ChatsCreated() { return fake.Requests(kChatCreateRoute).size(); }
  // Gives an empty string when no session belongs to the chat. Callers assert that it is not empty
  // before using it as a session id.
  std::string SessionIn(const std::string& chat) {
    for (const auto& s : Sessions()) {
      if (s.LarkChatID == chat) return s.ID;
    }
    return "";
  }

 private:
  std::string developer_, uploads_;
  // Atomic so that group creations started from different threads still get different numbers.
  std::atomic<int> chats_{0};
};

// Texts are compared as "<chat>: <text>", so an expectation fixes the group as well as the
// wording.
std::string Intro(const std::string& chat, const std::string& name) {
  return chat + ": Kivo 已建立与 " + name + " 的对话。群内默认需要 @Kivo 才会触发回复。";
}
// The first colon is the separator after the chat id; the full-width one after the name is part of
// the text sent to the group.
std::string Relay(const std::string& chat, const std::string& name, const std::string& text) {
  return chat + ": " + name + "：" + text;
}

TEST(ContactTexts, NamesMembersAndRelayedTexts) {
  struct NameCase {
    std::string person, developer, want;
  };
  // Both names are trimmed, and a blank one is replaced by the words for an unknown user on its
  // own side only.
  for (const auto& c : std::vector<NameCase>{{"Alice", "Dev", "Alice和Dev的会话"},
                                             {"  Alice ", "\tDev\n", "Alice和Dev的会话"},
                                             {"", "Dev", "未知用户和Dev的会话"},
                                             {"Alice", "   ", "Alice和未知用户的会话"},
                                             {"", "", "未知用户和未知用户的会话"}}) {
    EXPECT_EQ(LarkContactConversationName(c.person, c.developer), c.want) << c.person << "|" << c.developer;
  }

  struct MemberCase {
    std::vector<std::string> in, want;
  };
  // Ids are trimmed before they are compared, blanks are dropped and the first occurrence keeps
  // its place: ou_b, blank, ou_a, ou_b gives ou_b, ou_a.
  for (const auto& c : std::vector<MemberCase>{{{"ou_a", "ou_dev"}, {"ou_a", "ou_dev"}},
                                               {{" ou_dev ", "ou_dev"}, {"ou_dev"}},
                                               {{"", "ou_dev"}, {"ou_dev"}},
                                               {{"ou_b", " ", "ou_a", "ou_b"}, {"ou_b", "ou_a"}},
                                               {{}, {}}}) {
    EXPECT_EQ(UniqueNonEmptyStrings(c.in), c.want);
  }

  LarkAttachmentRef image, file;
  image.Kind = "image";
  image.Key = "img_1";
  file.Kind = "file";
  file.Key = "file_1";
  struct RelayCase {
    std::string text;
    std::vector<LarkAttachmentRef> attachments;
    std::string want;
  };
  // Text wins over attachments. Without text the first attachment decides the wording, so a file
  // followed by an image reads as a file, and with neither the result is empty.
  for (const auto& c : std::vector<RelayCase>{{"  hello ", {}, "hello"},
                                              {"", {image}, "发送了 图片"},
                                              {" ", {file, image}, "发送了 文件"},
                                              {"look", {image}, "look"},
                                              {"  ", {}, ""}}) {
    EXPECT_EQ(LarkContactRelayedText(c.text, c.attachments), c.want) << c.text;
  }
  // The same wording that Relay and Intro expect, here without the chat prefix.
  EXPECT_EQ(LarkContactRelayLine("Alice", "hi"), "Alice：hi");
  EXPECT_EQ(LarkContactIntroText("Alice"), "Kivo 已建立与 Alice 的对话。群内默认需要 @Kivo 才会触发回复。");
}

// The code in the body decides, not the HTTP status: 400 with code 230027 is a failure in a group
// that still exists, and 200 with code 230020 is a failure too.
TEST(ContactAssistant, AChatTextFailureSaysWhetherTheChatIsGone) {
  struct Case {
    int status;
    int64_t code;
    bool failed, gone;
  };
  const std::vector<Case> cases = {
      {400, kLarkBotNotInChatCode, true, true},      {400, kLarkChatDissolvedCode, true, true},
      {400, kLarkChatIDInvalidCode, true, true},     {400, kLarkOperatorNotInChatCode, true, true},
      {400, 230027, true, false},                    {200, 230020, true, false},
      {200, 0, false, false},
  };
  RouterEnv e(kDeveloper);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // One scripted answer for one call, so nothing is left over for the next case although the
    // environment is shared.
    e.fake.Script(kChatTextRoute, {fakes::FakeReply(c.status, PlatformAnswer(c.code))});
    Error err = e.bridge->Calls().SendTextToChat(LarkCallContext{}, "oc_any", "hi");
    EXPECT_EQ(static_cast<bool>(err), c.failed);
    // Also asked when the call succeeded: an empty error must not count as a group that is gone.
    EXPECT_EQ(IsLarkChatGone(err), c.gone);
    if (c.failed) {
      EXPECT_NE(err.message().find("code " + std::to_string(c.code)), std::string::npos) << err.message();
    }
  }
}

// Asks the router's decision directly with a hand-made route context; no message is delivered and
// no group is created.
TEST(ContactAssistant, ItServesOnlyPrivateMessagesOfPeopleWhenTheBotHasADeveloper) {
  struct Case {
    const char* name;
    std::string developer, chatType, sender, senderType;
    // Removes the function that creates the group. Without it a person could not be given one, so
    // the assistant must stay off.
    bool dropChatCreator;
    bool want;
  };
  // Chat type, sender and developer are judged without surrounding blanks, and the chat type
  // without regard to case. A missing sender type passes as a person, while "app" does not.
  const std::vector<Case> cases = {
      {"a person writing privately", kDeveloper, "p2p", "ou_alice", "user", false, true},
      {"a private chat type in other case and blanks", kDeveloper, " Private ", "ou_alice", "", false, true},
      {"the developer writing privately", kDeveloper, "p2p", kDeveloper, "user", false, true},
      {"a group", kDeveloper, "group", "ou_alice", "user", false, false},
      {"a topic group", kDeveloper, "topic_group", "ou_alice", "user", false, false},
      {"an app writing privately", kDeveloper, "p2p", "ou_app", "app", false, false},
      {"a sender without open id", kDeveloper, "p2p", " ", "user", false, false},
      {"no developer", "", "p2p", "ou_alice", "user", false, false},
      {"a blank developer", "  ", "p2p", "ou_alice", "user", false, false},
      {"no way to create a chat", kDeveloper, "p2p", "ou_alice", "user", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The developer is fixed when the environment is built, so each case needs a router of its
    // own.
    RouterEnv e(c.developer);
    if (c.dropChatCreator) e.bridge->Seams().createContactChat = nullptr;
    LarkRouteContext rc;
    rc.ChatID = "oc_x";
    rc.ChatType = c.chatType;
    rc.SenderOpenID = c.sender;
    rc.SenderType = c.senderType;
    EXPECT_EQ(e.router->ContactAssistantEnabled(rc), c.want);
  }
}

// Follows one message through the whole path: names looked up, group created, session opened for
// it, introduction and relay sent, text typed into the shell and binding stored. A second message
// must then reuse all of this, and a second person must share none of it.
TEST(ContactAssistant, APersonsFirstMessageOpensAGroupWithTheDeveloperAndLaterOnesFollowIt) {
  ContactEnv e;
  ASSERT_FALSE(e.Deliver(Private("om_1", "ou_alice", Marked("first", 1))));

  const std::string name = FakeName("ou_alice") + "和" + FakeName(kDeveloper) + "的会话";
  auto sessions = e.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const std::string sid = sessions[0].ID;
  EXPECT_EQ(sessions[0].Name, name);
  EXPECT_EQ(sessions[0].LarkChatID, "oc_contact_1");
  EXPECT_TRUE(sessions[0].NotifyOnWaiting);
  // Mention mode matches the introduction, which tells the group that the bot answers only when it
  // is mentioned. Developer mode stays off although the developer is a member.
  EXPECT_TRUE(sessions[0].LarkMentionModeEnabled);
  EXPECT_FALSE(sessions[0].DeveloperModeEnabled);

  auto created = e.fake.Requests(kChatCreateRoute);
  ASSERT_EQ(created.size(), 1u);
  Json body = *JsonParse(created[0].Body);
  EXPECT_EQ(body["name"], name);  // no session chat prefix
  // The person comes first and the developer second; the order is part of the expectation.
  EXPECT_EQ(body["user_id_list"], Json::array({"ou_alice", kDeveloper}));
  EXPECT_EQ(body["chat_type"], "private");
  // Tells the platform how to read the ids in user_id_list. They are open ids, so another type
  // here would name the wrong people or nobody.
  EXPECT_EQ(created[0].QueryValue("user_id_type"), "open_id");

  // The introduction, then the relayed text; the text itself runs in the session.
  EXPECT_EQ(e.ChatTexts(), (std::vector<std::string>{Intro("oc_contact_1", FakeName("ou_alice")),
                                                    Relay("oc_contact_1", FakeName("ou_alice"), Marked("first", 1))}));
  EXPECT_TRUE(e.ScreenShows(sid, Mark("first", 1)));
  EXPECT_TRUE(e.Replies("om_1").empty());  // nothing is answered in the private chat

  // Polled, because the active binding may reach the store after Deliver has returned.
  auto b = e.BindingWhen("ou_alice", [](const auto& b) { return b.Active; });
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ChatID, "oc_contact_1");
  EXPECT_EQ(b->SessionID, sid);
  EXPECT_EQ(b->DisplayName, FakeName("ou_alice"));
  // Later tests compare this time to show that replacing a group or session carries the old
  // binding on.
  EXPECT_NE(b->CreatedAt, TimePoint{});

  // The session's cards mention the person, in the group.
  auto rt = e.Runtime(sid);
  ASSERT_NE(rt, nullptr);
  // The id of the private message is registered for the session, although the session belongs to
  // the group and not to the chat the message came from.
  EXPECT_EQ(e.router->Registry()->Lookup({"om_1"}).first, sid);
  // The context is looked up by session id and recovery key together, so the key is taken from the
  // running session's snapshot. It must name the group as a chat of type "group", with the person
  // as the latest sender.
  auto recorded = e.env.manager->AgentLarkContext(Context::Background(), sid, rt->Snapshot().RecoveryKey);
  ASSERT_TRUE(recorded && recorded->found);
  EXPECT_EQ(recorded->value.ChatID, "oc_contact_1");
  EXPECT_EQ(recorded->value.ChatType, "group");
  EXPECT_EQ(recorded->value.LatestSenderID, "ou_alice");

  ASSERT_FALSE(e.Deliver(Private("om_2", "ou_alice", Marked("second", 2))));
  EXPECT_TRUE(e.ScreenShows(sid, Mark("second", 2)));
  EXPECT_EQ(e.Sessions().size(), 1u);
  EXPECT_EQ(e.ChatsCreated(), 1u);
  // The last text is the relay itself, and no new group was created for it.
  EXPECT_EQ(e.ChatTexts().back(), Relay("oc_contact_1", FakeName("ou_alice"), Marked("second", 2)));
  EXPECT_EQ(e.router->Registry()->Lookup({"om_2"}).first, sid);

  // Another person gets a group of their own.
  ASSERT_FALSE(e.Deliver(Private("om_3", "ou_bob", Marked("bob", 3))));
  const std::string bobs = e.SecondGroupSession(sid);
  ASSERT_FALSE(bobs.empty());
  EXPECT_TRUE(e.ScreenShows(bobs, Mark("bob", 3)));
}

TEST(ContactAssistant, TwoQuickMessagesOfOnePersonMakeOneGroup) {
  ContactEnv e;
  // The group's creation answers slowly, so the second message arrives while
  // the first is still making it.
  e.fake.Script(kChatCreateRoute,
                {fakes::FakeReply(200, JsonDump(Json{{"code", 0}, {"msg", "ok"}, {"data", {{"chat_id", "oc_once"}}}}),
                                  {}, std::chrono::milliseconds(300))});
  // Each thread writes its own error, and both are read after the joins, so they need no lock.
  Error first, second;
  std::thread a([&] { first = e.Deliver(Private("om_a", "ou_alice", Marked("a", 20))); });
  std::thread b([&] { second = e.Deliver(Private("om_b", "ou_alice", Marked("b", 30))); });
  a.join();
  b.join();
  ASSERT_FALSE(first) << first.message();
  ASSERT_FALSE(second) << second.message();
  // Neither delivery finds a binding when it starts. If the second did not wait for the first to
  // finish, it would create another group and the person's messages would be split over two
  // sessions.
  EXPECT_EQ(e.ChatsCreated(), 1u);
  auto sessions = e.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The scripted chat id, not one from the environment's counter.
  EXPECT_EQ(sessions[0].LarkChatID, "oc_once");
  EXPECT_TRUE(e.ScreenShows(sessions[0].ID, Mark("a", 20)));
  EXPECT_TRUE(e.ScreenShows(sessions[0].ID, Mark("b", 30)));
  size_t relays = 0;
  // Which message comes first is open, so relays are counted by their prefix instead of compared
  // in order. The introduction starts with "oc_once: Kivo" and is not counted.
  for (const auto& t : e.ChatTexts()) relays += t.rfind("oc_once: " + FakeName("ou_alice") + "：", 0) == 0 ? 1 : 0;
  EXPECT_EQ(relays, 2u);
}

TEST(ContactAssistant, NamesComeFromTheUserLookupOrFallBackToTheOpenID) {
  struct Case {
    const char* name;
    std::string sender;
    std::vector<fakes::FakeReply> lookups;  // the person's, then the developer's
    std::string personName, developerName;
    std::vector<std::string> members;
  };
  auto user = [](const std::string& name, const std::string& nickname) {
    return fakes::FakeReply(
        200, JsonDump(Json{{"code", 0}, {"msg", "ok"}, {"data", {{"user", {{"name", name}, {"nickname", nickname}}}}}}));
  };
  // The fallback order is the trimmed name, then the nickname, then the open id. A failed lookup
  // does not stop the message; it goes straight to the open id. The developer's own case supplies
  // the same answer twice, so it does not matter which lookup reads which.
  const std::vector<Case> cases = {
      {"names as looked up, trimmed", "ou_alice", {user(" Alice ", ""), user("Dev", "")}, "Alice", "Dev",
       {"ou_alice", kDeveloper}},
      {"a blank name gives the nickname", "ou_alice", {user(" ", "Ali"), user("Dev", "")}, "Ali", "Dev",
       {"ou_alice", kDeveloper}},
      {"a failed lookup gives the open id", "ou_alice",
       {fakes::FakeReply(400, PlatformAnswer(41050, "no permission")), user("Dev", "")}, "ou_alice", "Dev",
       {"ou_alice", kDeveloper}},
      {"no name at all gives the open id", "ou_alice", {user("", ""), user("", "")}, "ou_alice", kDeveloper,
       {"ou_alice", kDeveloper}},
      {"the developer alone", kDeveloper, {user("Dev", ""), user("Dev", "")}, "Dev", "Dev", {kDeveloper}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContactEnv e;
    // Replaces the names that the fake platform gives by default, which FakeName describes.
    e.fake.Script(kUserRoute, c.lookups);
    ASSERT_FALSE(e.Deliver(Private("om_n", c.sender, "echo named")));
    const std::string want = c.personName + "和" + c.developerName + "的会话";
    auto created = e.fake.Requests(kChatCreateRoute);
    ASSERT_EQ(created.size(), 1u);
    Json body = *JsonParse(created[0].Body);
    EXPECT_EQ(body["name"], want);
    // When the developer writes, person and developer are the same id, and the member list must
    // hold it once.
    EXPECT_EQ(body["user_id_list"], Json(c.members));
    auto sessions = e.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    // The group and the session carry the same name, built from the names after the fallbacks.
    EXPECT_EQ(sessions[0].Name, want);
    EXPECT_EQ(e.ChatTexts(), (std::vector<std::string>{Intro("oc_contact_1", c.personName),
                                                      Relay("oc_contact_1", c.personName, "echo named")}));
    auto b = e.BindingWhen(c.sender, [](const auto& b) { return b.Active; });
    ASSERT_TRUE(b);
    EXPECT_EQ(b->DisplayName, c.personName);
  }
}

// The answer to the relay decides. When the group is gone, the same message is delivered again
// through a new group; on another failure the error is returned and the binding stays, so that a
// passing trouble does not leave the person with two groups.
TEST(ContactAssistant, OnlyAGroupThatIsGoneIsReplacedByANewOne) {
  struct Case {
    const char* name;
    fakes::FakeReply relayAnswer;
    bool gone;
  };
  const std::vector<Case> cases = {
      {"the bot left the group", fakes::FakeReply(400, PlatformAnswer(kLarkBotNotInChatCode)), true},
      {"the group was dissolved", fakes::FakeReply(400, PlatformAnswer(kLarkChatDissolvedCode)), true},
      {"the group is unknown", fakes::FakeReply(400, PlatformAnswer(kLarkChatIDInvalidCode)), true},
      {"no permission", fakes::FakeReply(400, PlatformAnswer(230027)), false},
      {"a rate limit", fakes::FakeReply(200, PlatformAnswer(230020)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContactEnv e;
    auto before = e.OpenFirstGroup("echo one");
    ASSERT_TRUE(before);
    const std::string first = before->SessionID;
    // Remembered so that the texts of the first message can be told from those of the second.
    const size_t textsBefore = e.ChatTexts().size();

    // One answer, for the attempt in the old group; the sends after it get the fake's usual
    // success.
    e.fake.Script(kChatTextRoute, {c.relayAnswer});
    Error err = e.Deliver(Private("om_2", "ou_alice", Marked("two", 2)));
    auto texts = e.ChatTexts();
    const std::string relayed = Relay("oc_contact_1", FakeName("ou_alice"), Marked("two", 2));
    ASSERT_GT(texts.size(), textsBefore);
    EXPECT_EQ(texts[textsBefore], relayed);  // the failed attempt

    if (c.gone) {
      EXPECT_FALSE(err) << err.message();
      const std::string second = e.SecondGroupSession(first);
      ASSERT_FALSE(second.empty());
      // The new group gets its introduction before the message, and the message that failed is
      // sent again there, so it is not lost.
      EXPECT_EQ(std::vector<std::string>(texts.begin() + textsBefore + 1, texts.end()),
                (std::vector<std::string>{Intro("oc_contact_2", FakeName("ou_alice")),
                                          Relay("oc_contact_2", FakeName("ou_alice"), Marked("two", 2))}));
      EXPECT_TRUE(e.ScreenShows(second, Mark("two", 2)));
      // Waits for the new session id, because the old binding is active as well and waiting for
      // Active alone would accept it.
      auto after = e.BindingWhen("ou_alice", [&](const auto& b) { return b.SessionID == second; });
      ASSERT_TRUE(after);
      EXPECT_TRUE(after->Active);
      EXPECT_EQ(after->ChatID, "oc_contact_2");
      // The person's binding is moved to the new group, not started afresh, so its creation time
      // stays.
      EXPECT_EQ(after->CreatedAt, before->CreatedAt);
    } else {
      // Reported, and nothing new: the group may work again.
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find("lark chat text API returned code"), std::string::npos) << err.message();
      EXPECT_EQ(texts.size(), textsBefore + 1);
      EXPECT_EQ(e.ChatsCreated(), 1u);
      EXPECT_EQ(e.Sessions().size(), 1u);
      auto after = e.StoredBinding("ou_alice");
      ASSERT_TRUE(after);
      EXPECT_TRUE(after->Active);
      EXPECT_EQ(after->ChatID, "oc_contact_1");
      EXPECT_EQ(after->SessionID, first);

      // The next message goes to the same group and session.
      ASSERT_FALSE(e.Deliver(Private("om_3", "ou_alice", Marked("three", 3))));
      EXPECT_TRUE(e.ScreenShows(first, Mark("three", 3)));
      EXPECT_EQ(e.ChatTexts().back(), Relay("oc_contact_1", FakeName("ou_alice"), Marked("three", 3)));
      EXPECT_EQ(e.ChatsCreated(), 1u);
    }
  }
}

// The answers are used in the order of the sends: the relay into the old group, the introduction,
// then the relay into the new group. The last error goes back to the caller, while the binding
// already points to the new group, where the next message can go.
TEST(ContactAssistant, AFailedRelayIntoTheNewGroupIsReportedAndTheNewGroupStays) {
  ContactEnv e;
  ASSERT_FALSE(e.Deliver(Private("om_1", "ou_alice", "echo one")));
  const std::string first = e.SessionIn("oc_contact_1");
  ASSERT_FALSE(first.empty());
  // The old group is gone; the new group's introduction goes out, its relay fails.
  e.fake.Script(kChatTextRoute, {fakes::FakeReply(400, PlatformAnswer(kLarkBotNotInChatCode)),
                                 fakes::FakeReply(200, PlatformAnswer(0, "ok")),
                                 fakes::FakeReply(200, PlatformAnswer(230020, "rate limited"))});
  Error err = e.Deliver(Private("om_2", "ou_alice", "echo two"));
  ASSERT_TRUE(err);
  // The code tells this failure from that of the old group, whose error must not be the one
  // reported.
  EXPECT_NE(err.message().find("code 230020"), std::string::npos) << err.message();
  const std::string second = e.SecondGroupSession(first);
  ASSERT_FALSE(second.empty());
  auto b = e.BindingWhen("ou_alice", [&](const auto& b) { return b.SessionID == second; });
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Active);
  EXPECT_EQ(b->ChatID, "oc_contact_2");
  // One attempt in each group, and no third group.
  auto texts = e.ChatTexts();
  // Guards the index below: with fewer than two texts, size() - 2 would wrap around to a huge
  // number.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.back(), Relay("oc_contact_2", FakeName("ou_alice"), "echo two"));
  EXPECT_EQ(texts[texts.size() - 2], Intro("oc_contact_2", FakeName("ou_alice")));
}

TEST(ContactAssistant, WhileTheAgentIsBusyThePersonsMessageWaitsInTheQueue) {
  ContactEnv e;
  ASSERT_FALSE(e.Deliver(Private("om_1", "ou_alice", Marked("first", 8))));
  const std::string sid = e.SessionIn("oc_contact_1");
  ASSERT_FALSE(sid.empty());
  auto rt = e.Runtime(sid);
  ASSERT_NE(rt, nullptr);
  // The first command has to be finished before the session is made to look like one running an
  // agent, or its output could still be outstanding.
  ASSERT_TRUE(e.ScreenShows(sid, Mark("first", 8)));
  // The shell now runs an agent, whose round the first input started.
  rt->RecordShellCommandForRecovery("claude");
  // The precondition of the test: if the session did not count as busy, the next message would be
  // typed at once and the queue would stay empty.
  ASSERT_TRUE(rt->ShouldQueueInputWhileRunning());

  // The text is split at " | " into two inputs, later-$((9+1)) and last-$((10+1)) with their echo,
  // which wait in that order. The group still gets the message as one text.
  ASSERT_FALSE(e.Deliver(Private("om_2", "ou_alice", Marked("later", 9) + " | " + Marked("last", 10))));
  std::vector<std::string> waiting;
  for (const auto& in : e.router->Queue().Waiting(sid)) {
    waiting.push_back(in.Text);
    EXPECT_EQ(in.MentionOpenID, "ou_alice");
    EXPECT_EQ(in.InputMessageID, "");  // its card goes to the group, not to the private chat
  }
  EXPECT_EQ(waiting, (std::vector<std::string>{Marked("later", 9), Marked("last", 10)}));
  // A message is registered for its session even while its inputs are only queued.
  EXPECT_EQ(e.router->Registry()->Lookup({"om_2"}).first, sid);
  // The developer still reads the message in the group.
  EXPECT_EQ(e.ChatTexts().back(),
            Relay("oc_contact_1", FakeName("ou_alice"), Marked("later", 9) + " | " + Marked("last", 10)));
}

TEST(ContactAssistant, AnImageAloneIsRelayedAsSentAndWaitsInTheSessionForTheText) {
  // Declared before the environment, so it is destroyed after it and the folder outlives the
  // router that writes there.
  kivo::testing::TempDir tmp;
  const std::string uploads = tmp / "uploads";
  ContactEnv e(kDeveloper, uploads);
  ASSERT_FALSE(e.Deliver(Private("om_1", "ou_alice", "echo hi")));
  const std::string sid = e.SessionIn("oc_contact_1");
  ASSERT_FALSE(sid.empty());
  auto rt = e.Runtime(sid);
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(e.ScreenShows(sid, "hi\r\n"));
  // The start of a line that the file's path and the later text complete.
  ASSERT_FALSE(rt->WriteInput("echo $((40+2)) "));

  IncomingMessage image = Private("om_img", "ou_alice", "");
  // An image message has no text; its content is a JSON string with the key under which the
  // platform keeps the image.
  image.type = "image";
  image.content = JsonDump(Json{{"image_key", "img_1"}});
  ASSERT_FALSE(e.Deliver(image));
  EXPECT_EQ(e.ChatTexts().back(), Relay("oc_contact_1", FakeName("ou_alice"), "发送了 图片"));
  // Unlike a text, a lone image is answered in the private chat: the person is told that it has
  // arrived and that nothing runs until a description follows.
  EXPECT_EQ(e.Replies("om_img"), std::vector<std::string>{"图片已上传成功，等待你的说明后执行。"});
  auto pending = e.bridge->PendingFiles().PendingFiles(sid);
  ASSERT_EQ(pending.size(), 1u);
  const std::string path = pending[0].Path;
  // Uploads are kept apart by session, in a "lark" folder below the session's own.
  EXPECT_EQ(path.rfind(uploads + "/" + sid + "/lark/", 0), 0u) << path;
  std::ifstream in(path, std::ios::binary);
  // The file's bytes contain the key, which shows that the image named in the message was the one
  // fetched.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "fake resource img_1");
  EXPECT_EQ(e.ChatsCreated(), 1u);

  // The person's next text completes the line, and the files are done.
  ASSERT_FALSE(e.Deliver(Private("om_txt", "ou_alice", "described")));
  // The path is typed before the text, with a space between them. The 42 comes from the shell
  // working out $((40+2)), so the line was run and not merely echoed.
  EXPECT_TRUE(e.ScreenShows(sid, "42 " + path + " described"));
  // If the file stayed pending, its path would be put in front of the following message as well.
  EXPECT_FALSE(e.bridge->PendingFiles().HasPendingFiles(sid));
  EXPECT_EQ(e.ChatTexts().back(), Relay("oc_contact_1", FakeName("ou_alice"), "described"));
  EXPECT_EQ(e.router->Registry()->Lookup({"om_txt"}).first, sid);
  EXPECT_TRUE(e.Replies("om_txt").empty());
}

// A private start command is handled before the contact assistant: the developer gets an ordinary
// session, others are refused, and neither leaves a binding behind.
TEST(ContactAssistant, APrivateStartCommandIsNotRelayed) {
  struct Case {
    const char* name;
    std::string sender, text;
    bool refused;
  };
  for (const auto& c : std::vector<Case>{
           {"the developer starts a session", kDeveloper, "/start demo", false},
           {"someone else is refused", "ou_alice", "/start demo", true},
           // The keyword alone is no start command, but the whole text is one.
           {"the whole text is tested, not its first piece", "ou_alice", "/new | echo hi", true}}) {
    SCOPED_TRACE(c.name);
    ContactEnv e;
    ASSERT_FALSE(e.Deliver(Private("om_start", c.sender, c.text)));
    // Looks for the first four characters, "/sta" or "/new", so a relay would be noticed in
    // whatever group it landed.
    for (const auto& t : e.ChatTexts()) EXPECT_EQ(t.find(c.text.substr(0, 4)), std::string::npos) << t;
    EXPECT_FALSE(e.StoredBinding(c.sender));
    if (c.refused) {
      // The refusal is a reply to the message itself, and it comes before any session or group is
      // made.
      EXPECT_EQ(e.Replies("om_start"), std::vector<std::string>{kDeveloperOnlyText});
      EXPECT_TRUE(e.Sessions().empty());
      EXPECT_EQ(e.ChatsCreated(), 0u);
      continue;
    }
    auto sessions = e.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].Name, "demo");
    auto created = e.fake.Requests(kChatCreateRoute);
    ASSERT_EQ(created.size(), 1u);
    // An ordinary session's group has the "Kivo · " prefix, which a contact group's name does not.
    EXPECT_EQ((*JsonParse(created[0].Body))["name"], "Kivo · demo");
  }
}

TEST(ContactAssistant, AfterARestartTheBoundSessionIsRevived) {
  ContactEnv e;
  auto opened = e.OpenFirstGroup("echo before");
  ASSERT_TRUE(opened);
  const std::string sid = opened->SessionID;

  e.Restart();
  // A restart does not start the shell again by itself. Without this check the test could pass on
  // a session that had been running all along.
  ASSERT_EQ(e.Runtime(sid), nullptr);
  ASSERT_FALSE(e.Deliver(Private("om_2", "ou_alice", Marked("back", 4))));
  // The message brings the runtime back under the same session id, so the binding still fits and
  // needs no change.
  ASSERT_NE(e.Runtime(sid), nullptr);
  EXPECT_TRUE(e.ScreenShows(sid, Mark("back", 4)));
  EXPECT_EQ(e.Sessions().size(), 1u);
  EXPECT_EQ(e.ChatsCreated(), 1u);
  EXPECT_EQ(e.ChatTexts().back(), Relay("oc_contact_1", FakeName("ou_alice"), Marked("back", 4)));
  auto b = e.StoredBinding("ou_alice");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->SessionID, sid);
  EXPECT_TRUE(b->Active);
}

// The session is beyond revival but the group still works, so only the session is replaced. The
// new one must take over the group and its settings.
TEST(ContactAssistant, ASessionThatCannotBeRevivedIsReplacedInTheSameGroup) {
  ContactEnv e;
  auto before = e.OpenFirstGroup("echo before");
  ASSERT_TRUE(before);
  const std::string old = before->SessionID;
  const size_t textsBefore = e.ChatTexts().size();

  // Its shell had ended before the service stopped.
  e.Restart([&] {
    // The change is made in the store, from which the restarted service reads. An ASSERT in this
    // lambda leaves the lambda alone and not the whole test.
    auto s = e.Stored(old);
    ASSERT_TRUE(s);
    s->Live = false;
    s->Status = session::SessionStatus::kExited;
    ASSERT_FALSE(e.env.store->UpdateSession(Context::Background(), *s));
  });
  ASSERT_FALSE(e.Deliver(Private("om_2", "ou_alice", Marked("again", 5))));

  EXPECT_EQ(e.ChatsCreated(), 1u);
  // The old binding is stored and active too, so the wait is for a session id other than the old
  // one.
  auto b = e.BindingWhen("ou_alice", [&](const auto& b) { return b.SessionID != old; });
  ASSERT_TRUE(b);
  const std::string replacement = b->SessionID;
  EXPECT_TRUE(b->Active);
  EXPECT_EQ(b->ChatID, "oc_contact_1");
  EXPECT_EQ(b->CreatedAt, before->CreatedAt);
  auto rt = e.Runtime(replacement);
  ASSERT_NE(rt, nullptr);
  // The replacement has to carry the settings of a first contact session: same chat, mention mode
  // on, developer mode off, same name.
  session::Session s = rt->Snapshot();
  EXPECT_EQ(s.LarkChatID, "oc_contact_1");
  EXPECT_TRUE(s.LarkMentionModeEnabled);
  EXPECT_FALSE(s.DeveloperModeEnabled);
  EXPECT_EQ(s.Name, FakeName("ou_alice") + "和" + FakeName(kDeveloper) + "的会话");
  EXPECT_TRUE(e.ScreenShows(replacement, Mark("again", 5)));
  // No second introduction: the group knows the person already.
  const auto texts = e.ChatTexts();
  // Without this, an iterator range starting beyond the end would be undefined.
  ASSERT_GE(texts.size(), textsBefore);
  EXPECT_EQ(std::vector<std::string>(texts.begin() + textsBefore, texts.end()),
            (std::vector<std::string>{Relay("oc_contact_1", FakeName("ou_alice"), Marked("again", 5))}));
}

// Deleting the session marks the binding inactive instead of removing it. An inactive binding no
// longer leads to its group, although the group itself may still exist, so the next message makes
// a new one.
TEST(ContactAssistant, DeletingTheContactSessionEndsTheBindingAndTheNextMessageOpensANewGroup) {
  ContactEnv e;
  auto before = e.OpenFirstGroup("echo one");
  ASSERT_TRUE(before);
  const std::string first = before->SessionID;

  ASSERT_FALSE(e.env.manager->DeleteSession(Context::Background(), first));
  auto ended = e.BindingWhen("ou_alice", [](const auto& b) { return !b.Active; });
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->Active);
  // The ended binding still names the deleted session, so Active is the field that tells whether
  // it may be used.
  EXPECT_EQ(ended->SessionID, first);

  ASSERT_FALSE(e.Deliver(Private("om_2", "ou_alice", Marked("fresh", 6))));
  const std::string second = e.SecondGroupSession(first);
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(e.ScreenShows(second, Mark("fresh", 6)));
  // Both conditions are needed: the new session id shows that the ended binding was replaced, and
  // Active that it is in use again.
  auto b = e.BindingWhen("ou_alice", [&](const auto& b) { return b.Active && b.SessionID == second; });
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ChatID, "oc_contact_2");
  // Even after an ended binding, the new one keeps the time of the person's first contact.
  EXPECT_EQ(b->CreatedAt, before->CreatedAt);
  EXPECT_EQ(e.ChatTexts().back(), Relay("oc_contact_2", FakeName("ou_alice"), Marked("fresh", 6)));
}

// With no developer to put into a group, the private chat itself becomes the session's chat. The
// text is typed into the shell but not relayed, and no binding is stored.
TEST(ContactAssistant, WithoutADeveloperAPrivateChatIsServedItself) {
  ContactEnv e("");
  ASSERT_FALSE(e.Deliver(Private("om_1", "ou_alice", Marked("plain", 7))));
  auto sessions = e.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Name, "机器人会话");
  EXPECT_EQ(sessions[0].LarkChatID, "oc_p2p_ou_alice");
  EXPECT_TRUE(e.ScreenShows(sessions[0].ID, Mark("plain", 7)));
  EXPECT_EQ(e.ChatsCreated(), 0u);
  EXPECT_TRUE(e.ChatTexts().empty());
  EXPECT_FALSE(e.StoredBinding("ou_alice"));
}

TEST(ContactAssistant, AFailedGroupCreationLeavesNoSessionAndNoBinding) {
  struct Case {
    const char* name;
    std::optional<fakes::FakeReply> answer;  // none: the creator answers a blank chat id
    std::string wantError;
  };
  // Two layers check the chat id. The platform call rejects a blank one with its own message, and
  // the code that uses the creator checks again, because the creator can be replaced. The prefix
  // is shared by the three messages, the rest tells where it failed.
  const std::vector<Case> cases = {
      {"the platform refuses", fakes::FakeReply(400, PlatformAnswer(232025, "Bot ability is not activated")),
       "创建联系人群聊失败: lark create contact chat API returned code 232025: Bot ability is not activated"},
      {"the platform answers no chat id",
       fakes::FakeReply(200, JsonDump(Json{{"code", 0}, {"msg", "ok"}, {"data", {{"chat_id", " "}}}})),
       "创建联系人群聊失败: lark create contact chat API returned empty chat_id"},
      {"the creator gives a blank chat id", std::nullopt, "创建联系人群聊失败：飞书未返回群聊 ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContactEnv e;
    if (c.answer) {
      e.fake.Script(kChatCreateRoute, {*c.answer});
    } else {
      // Takes the place of the platform call, so that call's own check is not reached. Two blanks
      // must count as no id.
      e.bridge->Seams().createContactChat = [](const LarkCallContext&, const std::string&, const std::string&,
                                               const std::vector<std::string>&) -> Result<std::string> {
        return std::string("  ");
      };
    }
    Error err = e.Deliver(Private("om_1", "ou_alice", "echo never"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.wantError);
    // Polled, so that a session taken back after the failure has time to disappear.
    EXPECT_TRUE(Eventually([&] { return e.Sessions().empty(); }));
    EXPECT_TRUE(e.ChatTexts().empty());
    // A binding left here would send the person's next message to a group that does not exist.
    EXPECT_FALSE(e.StoredBinding("ou_alice"));
  }
}

}  // namespace
}  // namespace kivo::lark
