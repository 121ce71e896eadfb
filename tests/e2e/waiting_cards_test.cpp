// Waiting cards from the real executable: a chat message typed into a bound
// group's shell session gets its running card, which the round's end updates
// in place once the session's output fell silent. With the headless renderer
// reading the screens: an agent's answer, reported by its completion hook,
// fills the message's card; a follow-up gets a card of its own while the
// earlier one loses its controls; a shell command's output becomes the card;
// an agent's arrow-key menu becomes a card with a select. A reply card the
// platform refuses once goes out after the hand-over's short pause.

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/json.h"
#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

const char kPatchRoute[] = "PATCH /open-apis/im/v1/messages/:message_id";

class WaitingCardsE2E : public LarkServiceTest {
 protected:
  void SetUp() override {
    SetDeveloper("ou_dev");
    StartService();
  }
};

TEST_F(WaitingCardsE2E, AChatMessageGetsOneRunningCardThatTheRoundsEndUpdates) {
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_1", "oc_dev", "group", "ou_dev", "echo card-$((2+3))"}).Bytes));
  // The message gets its running card as a reply, and once the round ended
  // (output silence) that same card is patched with the round's reply: one
  // card per round, no second one.
  auto repliesToInput = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : RepliesTo("om_1")) bodies.push_back(r.Body);
    return bodies;
  };
  ASSERT_TRUE(WaitUntil([&] { return !repliesToInput().empty(); }, std::chrono::seconds(40))) << kivo_->Stderr();
  EXPECT_NE(repliesToInput()[0].find("正在执行中，请稍等。"), std::string::npos) << repliesToInput()[0];
  EXPECT_NE(repliesToInput()[0].find("interactive"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return !fake_.Requests("PATCH /open-apis/im/v1/messages/:message_id").empty(); },
                        std::chrono::seconds(40)))
      << kivo_->Stderr();
  EXPECT_EQ(repliesToInput().size(), 1u);

  StopService();
}

// A browser that cannot start (the fixture's CHROME_BIN is /bin/false) holds
// no card back: the renderer is waited for ten minutes here, and yet each
// message gets its card and the round's update without that wait. The failed
// start is logged with the wait before the next one.
class BrokenRendererWaitingCardsE2E : public LarkServiceTest {
 protected:
  void SetUp() override {
    SetDeveloper("ou_dev");
    AddEnv({{"HEADLESS_SNAPSHOT_TIMEOUT_MS", "600000"}});
    StartService();
  }
};

TEST_F(BrokenRendererWaitingCardsE2E, EachMessagesCardComesWithoutWaitingForTheRenderer) {
  size_t patches = 0;
  for (const char* id : {"om_b1", "om_b2"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({id, "oc_dev", "group", "ou_dev", "echo card-$((2+3))"}).Bytes));
    ASSERT_TRUE(WaitUntil([&] { return !RepliesTo(id).empty(); }, std::chrono::seconds(90))) << kivo_->Stderr();
    EXPECT_NE(RepliesTo(id)[0].Body.find("正在执行中，请稍等。"), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return fake_.Requests(kPatchRoute).size() > patches; }, std::chrono::seconds(90)))
        << kivo_->Stderr();
    patches = fake_.Requests(kPatchRoute).size();
  }
  EXPECT_NE(kivo_->Stderr().find("headless browser start failed: the browser ended before its page signed in; "
                                 "the next start waits 30s"),
            std::string::npos)
      << kivo_->Stderr();
  StopService();
}

// The text of a card as sent: its JSON parsed from the request's "content".
// Every member these helpers read may be missing from what the service sent:
// they read members as optional, so a missing one fails the expectation
// instead of the whole test binary (with its service left running).
Json CardOf(const fakes::RecordedRequest& r) {
  const Json body = ParseJson(r.Body);
  const Json& content = JsonMember(body, "content");
  if (!content.is_string()) return Json();
  auto card = JsonParse(content.get<std::string>());
  return card.ok() ? *card : Json();
}

// The platform refuses the patch that carries the round's reply once: the
// card goes out a moment later, not after the 5 s resend.
TEST_F(WaitingCardsE2E, AReplyCardThePlatformRefusesOnceGoesOutAfterTheHandOverPause) {
  // The first patch that no longer shows the running text carries the reply.
  auto carriesReply = [](const fakes::RecordedRequest& r) {
    const Json card = CardOf(r);
    return card.is_object() && JsonDump(card).find("正在执行中") == std::string::npos;
  };
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json; charset=utf-8"}};
  std::atomic<int> refused{0};
  fake_.SetHandler(kPatchRoute, [&](const fakes::RecordedRequest& r) {
    if (carriesReply(r) && refused.fetch_add(1) == 0) {
      return fakes::FakeReply(400, R"({"code":230020,"msg":"refused"})", json);
    }
    return fakes::FakeReply(200, R"({"code":0,"msg":"ok","data":{}})", json);
  });
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_1", "oc_dev", "group", "ou_dev", "echo card-$((2+3))"}).Bytes));
  auto replyPatches = [&] {
    std::vector<fakes::RecordedRequest> out;
    for (const auto& r : fake_.Requests(kPatchRoute)) {
      if (carriesReply(r)) out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return replyPatches().size() >= 2; }, 60s)) << kivo_->Stderr();
  const auto patches = replyPatches();
  EXPECT_EQ(patches[0].Path, patches[1].Path);
  EXPECT_EQ(CardOf(patches[0]), CardOf(patches[1]));
  EXPECT_GE(patches[1].At - patches[0].At, 120ms) << "the hand-over paused first";
  EXPECT_LT(patches[1].At - patches[0].At, 4s) << "before the first resend, 5 s later";
  StopService();
}

// Whether a card offers anything to press or choose.
bool HasCallbacks(const Json& card) { return JsonDump(card).find("\"callback\"") != std::string::npos; }

class WaitingCardFlowE2E : public RenderedLarkServiceTest {
 protected:
  // Starts the service with the fake platform and the renderer; extra goes
  // over the defaults (a fake agent's PATH, for one).
  void Start(const EnvMap& extra = {}) {
    SetDeveloper("ou_dev");
    AddEnv(extra);
    // Each card replied to a chat message gets an id naming that message, so
    // that its later patches can be told apart.
    fake_.SetHandler(kReplyRoute, [](const fakes::RecordedRequest& r) {
      const std::string prefix = "/open-apis/im/v1/messages/";
      std::string of = r.Path.substr(prefix.size());
      of = of.substr(0, of.find('/'));
      return fakes::FakeReply(200, JsonDump(Json{{"code", 0},
                                                 {"msg", "ok"},
                                                 {"data", {{"message_id", "card-of-" + of}, {"root_id", ""},
                                                           {"parent_id", ""}}}}));
    });
    StartService();
  }

  void Say(const std::string& id, const std::string& text) {
    ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({id, "oc_dev", "group", "ou_dev", text}).Bytes));
  }

  // Cards replied to a chat message, in order.
  std::vector<fakes::RecordedRequest> CardsRepliedTo(const std::string& message_id) {
    std::vector<fakes::RecordedRequest> out;
    for (const auto& r : RepliesTo(message_id)) {
      if (JsonText(ParseJson(r.Body), "msg_type") == "interactive") out.push_back(r);
    }
    return out;
  }
  // Every patch of one card, in order.
  std::vector<Json> PatchesOf(const std::string& card_message_id) {
    std::vector<Json> out;
    for (const auto& r : fake_.Requests(kPatchRoute)) {
      if (r.Path == "/open-apis/im/v1/messages/" + card_message_id) out.push_back(CardOf(r));
    }
    return out;
  }
  // The last patch of one card; null when it has none.
  Json LastPatchOf(const std::string& card_message_id) {
    auto patches = PatchesOf(card_message_id);
    return patches.empty() ? Json() : patches.back();
  }
  // The latest state of a card: its last patch, else the card as replied.
  Json LatestCard(const std::string& card_message_id) {
    auto patches = PatchesOf(card_message_id);
    if (!patches.empty()) return patches.back();
    const std::string of = card_message_id.substr(std::string("card-of-").size());
    auto sent = CardsRepliedTo(of);
    return sent.empty() ? Json() : CardOf(sent.back());
  }
  std::string LatestOf(const std::string& card_message_id) { return JsonDump(LatestCard(card_message_id)); }
  // Every card sent or patched so far, as text.
  std::string AllCards() {
    std::string all;
    for (const auto& r : fake_.Requests()) {
      if ((r.Method == "POST" || r.Method == "PATCH") && r.Path.rfind("/open-apis/im/v1/messages", 0) == 0) {
        all += r.Method + " " + r.Path + " " + JsonDump(CardOf(r)) + "\n";
      }
    }
    return all;
  }
  std::string Diagnostics() { return AllCards() + "\n--- stderr:\n" + kivo_->Stderr(); }
};

// The markdown texts of a card, joined by newlines.
std::string MarkdownOf(const Json& card) {
  std::string out;
  for (const auto& e : JsonMember(JsonMember(card, "body"), "elements")) {
    if (JsonText(e, "tag") == "markdown" && JsonMember(e, "content").is_string()) out += JsonText(e, "content") + "\n";
  }
  return out;
}
std::string TitleOf(const Json& card) {
  return JsonText(JsonMember(JsonMember(card, "header"), "title"), "content");
}
// The options of the card's terminal choice, by label; empty when it has none.
std::vector<std::string> ChoiceLabels(const Json& node) {
  std::vector<std::string> out;
  if (node.is_object()) {
    if (JsonText(node, "tag") == "select_static" && JsonText(node, "name") == "kivo_select") {
      for (const auto& o : JsonMember(node, "options")) out.push_back(JsonText(JsonMember(o, "text"), "content"));
      return out;
    }
    for (const auto& [k, v] : node.items()) {
      auto inner = ChoiceLabels(v);
      if (!inner.empty()) return inner;
    }
  } else if (node.is_array()) {
    for (const auto& v : node) {
      auto inner = ChoiceLabels(v);
      if (!inner.empty()) return inner;
    }
  }
  return out;
}

TEST_F(WaitingCardFlowE2E, AnAgentsAnswerComesBackInTheReplyCardOfTheChatMessage) {
  Start(WithFakeAgent(box_, "kivo-fake-claude-turn.sh", "claude"));
  Say("om_1", "hello there");
  // Typed into the agent once its composer is up; the agent answers and its
  // Stop hook ends the turn, whose last message fills the message's card.
  ASSERT_TRUE(WaitUntil([&] { return !CardsRepliedTo("om_1").empty(); }, 90s)) << Diagnostics();
  EXPECT_NE(MarkdownOf(CardOf(CardsRepliedTo("om_1")[0])).find("正在执行中，请稍等。"), std::string::npos)
      << Diagnostics();
  ASSERT_TRUE(WaitUntil([&] { return LatestOf("card-of-om_1").find("claude reply to hello there") != std::string::npos; },
                        90s))
      << Diagnostics();
  EXPECT_EQ(MarkdownOf(LastPatchOf("card-of-om_1")), "claude reply to hello there\n");
  EXPECT_EQ(TitleOf(LastPatchOf("card-of-om_1")), "群oc_dev");
  EXPECT_TRUE(HasCallbacks(LastPatchOf("card-of-om_1"))) << "the latest card keeps its buttons";
  EXPECT_EQ(CardsRepliedTo("om_1").size(), 1u) << Diagnostics();
  // The finished round is announced under its card.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& r : fake_.Requests(kReplyRoute)) {
      if (r.Path == "/open-apis/im/v1/messages/card-of-om_1/reply" &&
          r.Body.find("任务已完成") != std::string::npos) {
        return true;
      }
    }
    return false;
  }, 60s)) << Diagnostics();
}

TEST_F(WaitingCardFlowE2E, AFollowUpGetsANewCardAndTheOldOneIsDisabled) {
  Start(WithFakeAgent(box_, "kivo-fake-claude-turn.sh", "claude"));
  Say("om_1", "first question");
  ASSERT_TRUE(WaitUntil([&] {
    return LatestOf("card-of-om_1").find("claude reply to first question") != std::string::npos;
  }, 90s)) << Diagnostics();
  ASSERT_TRUE(HasCallbacks(LastPatchOf("card-of-om_1")));
  const size_t patchesBefore = PatchesOf("card-of-om_1").size();

  Say("om_2", "second question");
  ASSERT_TRUE(WaitUntil([&] { return !CardsRepliedTo("om_2").empty(); }, 90s)) << Diagnostics();
  EXPECT_NE(MarkdownOf(CardOf(CardsRepliedTo("om_2")[0])).find("正在执行中，请稍等。"), std::string::npos);
  // The earlier card stays with its reply but loses its buttons and selects.
  ASSERT_TRUE(WaitUntil([&] {
    auto patches = PatchesOf("card-of-om_1");
    return patches.size() > patchesBefore && !HasCallbacks(patches.back());
  }, 90s)) << Diagnostics();
  const Json disabled = LastPatchOf("card-of-om_1");
  EXPECT_EQ(MarkdownOf(disabled), "claude reply to first question\n");
  EXPECT_EQ(TitleOf(disabled), "群oc_dev");
  ASSERT_TRUE(WaitUntil([&] {
    return LatestOf("card-of-om_2").find("claude reply to second question") != std::string::npos;
  }, 90s)) << Diagnostics();
  EXPECT_TRUE(HasCallbacks(LastPatchOf("card-of-om_2")));
  EXPECT_EQ(CardsRepliedTo("om_1").size(), 1u);
  EXPECT_EQ(CardsRepliedTo("om_2").size(), 1u);
  EXPECT_TRUE(fake_.Requests("DELETE /open-apis/im/v1/messages/:message_id").empty())
      << "a card that holds a reply is kept, not recalled";
}

TEST_F(WaitingCardFlowE2E, AShellCommandsOutputComesBackAsTheCardOnceTheOutputFellSilent) {
  const std::string folder = box_.root() + "/listed";
  std::filesystem::create_directories(folder);
  const std::vector<std::string> names = {"alpha-notes.txt", "beta-report.md", "gamma-data.csv"};
  for (const auto& n : names) std::ofstream(folder + "/" + n) << n;
  Start();
  // A fresh shell still shows the line that set up its environment, which no
  // card may show: the first round clears the screen, the second lists.
  Say("om_1", "clear");
  ASSERT_TRUE(WaitUntil([&] { return !PatchesOf("card-of-om_1").empty(); }, 120s)) << Diagnostics();
  Say("om_2", "ls " + folder);
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = MarkdownOf(LatestCard("card-of-om_2"));
    for (const auto& n : names) {
      if (text.find(n) == std::string::npos) return false;
    }
    return true;
  }, 120s)) << Diagnostics();
  const Json card = LatestCard("card-of-om_2");
  EXPECT_EQ(MarkdownOf(card).find("正在执行中"), std::string::npos) << JsonDump(card);
  EXPECT_EQ(TitleOf(card), "群oc_dev") << JsonDump(card);
  EXPECT_EQ(CardsRepliedTo("om_2").size(), 1u);
  // The round ended on the output's silence: the session waits for the next message.
  EXPECT_TRUE(WaitUntil([&] {
    Json list = ParseJson(Http(port_, "GET", "/api/sessions", "", {{"Cookie", cookie_}}).body);
    return list.is_array() && list.size() == 1 && JsonText(list[0], "status") == "waiting";
  }, 60s)) << Diagnostics();
}

TEST_F(WaitingCardFlowE2E, TheFirstMessageOfANewSessionGetsItsCommandsOutputInItsCard) {
  // The message creates the session, so the renderer starts for this very
  // round and is still writing the session's history when it is asked for
  // the screen the round starts from; and the command may be typed before
  // the new shell printed its prompt. The card must still carry the
  // command's output, not the running text.
  Start();
  Say("om_1", "echo first-round-$((6+7))");
  ASSERT_TRUE(WaitUntil([&] {
    return MarkdownOf(LatestCard("card-of-om_1")).find("first-round-13") != std::string::npos;
  }, 90s)) << Diagnostics();
  const Json card = LatestCard("card-of-om_1");
  EXPECT_EQ(MarkdownOf(card).find("正在执行中"), std::string::npos) << JsonDump(card);
  EXPECT_EQ(CardsRepliedTo("om_1").size(), 1u) << Diagnostics();
}

TEST_F(WaitingCardFlowE2E, AnAgentsArrowKeyMenuComesBackAsACardWithASelect) {
  Start(WithFakeAgent(box_, "kivo-fake-menu-agent.sh", "claude"));
  Say("om_1", "the banner");
  ASSERT_TRUE(WaitUntil([&] { return !ChoiceLabels(LatestCard("card-of-om_1")).empty(); }, 120s)) << Diagnostics();
  const Json card = LatestCard("card-of-om_1");
  const std::vector<std::string> labels = ChoiceLabels(card);
  ASSERT_GE(labels.size(), 3u) << JsonDump(card);
  EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 3),
            (std::vector<std::string>{"Crimson", "Teal", "Amber"}))
      << JsonDump(card);
  EXPECT_EQ(TitleOf(card), "群oc_dev（等待选择）") << JsonDump(card);
  EXPECT_NE(JsonDump(card).find("Pick a colour for the banner"), std::string::npos) << JsonDump(card);
}

}  // namespace
}  // namespace kivo::e2e
