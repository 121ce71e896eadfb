// Many messages of one chat sent at once to an agent session. Past its first
// 30 s each is typed while the agent still answers the ones before (each turn
// of the fake agent takes a second), so every message opens its round and its
// card before the round before it got its answer; inside them the session
// holds the messages back while a round runs. Either way each answer reaches
// the chat on a card that replies to its own message, once, and stays there
// (a card that carries an answer is never deleted).

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

const char kPatchRoute[] = "PATCH /open-apis/im/v1/messages/:message_id";
const std::string kMessagesPath = "/open-apis/im/v1/messages/";

// The card a create or patch carries, as its JSON text; empty for anything else.
std::string CardTextOf(const fakes::RecordedRequest& r) {
  Json body = ParseJson(r.Body);
  if (!body.is_object() || !body["content"].is_string()) return "";
  if (body.contains("msg_type") && body["msg_type"] != "interactive") return "";
  return body["content"].get<std::string>();
}

std::string Question(int i) { return "question " + std::string(i < 10 ? "0" : "") + std::to_string(i); }
std::string Answer(int i) { return "claude reply to " + Question(i); }

// One card as the chat holds it, from its create (on the reply route of the
// message it answers), its patches and its deletion (on its own path).
struct CardHistory {
  std::string last;  // the card JSON it shows last
  bool deleted = false;
  std::string all;  // every card JSON it was written with
};

// The chat's session runs the fake Claude Code as its agent; the service's
// headless renderer reads the agent's screen, so its start ends when its
// composer shows.
class QueuedRepliesE2E : public RenderedLarkServiceTest {
 protected:
  void SetUp() override {
    RenderedLarkServiceTest::SetUp();
    if (IsSkipped()) return;
    SetDeveloper("ou_dev");
    AddEnv(WithFakeAgent(box_, "kivo-fake-claude-turn.sh", "claude"));
    AddEnv({{"KIVO_FAKE_TURN_SECONDS", "1"}});
    // Every card gets an id naming the message it replies to and its count,
    // and a create sent again under its key posts nothing new.
    fake_.SetHandler(kReplyRoute, [this](const fakes::RecordedRequest& r) {
      std::string of = r.Path.substr(kMessagesPath.size());
      of = of.substr(0, of.find('/'));
      Json body = ParseJson(r.Body);
      const std::string uuid = body.is_object() ? body.value("uuid", std::string()) : std::string();
      std::string id;
      {
        std::lock_guard lk(mu_);
        if (!uuid.empty() && byKey_.contains(uuid)) {
          id = byKey_[uuid];
        } else {
          id = "card-of-" + of + "-" + std::to_string(++made_[of]);
          if (!uuid.empty()) byKey_[uuid] = id;
        }
      }
      return fakes::FakeReply(200, JsonDump(Json{{"code", 0},
                                                 {"msg", "ok"},
                                                 {"data", {{"message_id", id}, {"root_id", ""}, {"parent_id", ""}}}}));
    });
    StartService();
  }

  void Say(const std::string& id, const std::string& text) {
    ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({id, "oc_dev", "group", "ou_dev", text}).Bytes));
  }

  void WaitForTheFirstAnswer() {
    ASSERT_FALSE(SessionIDOfChat("oc_dev").empty()) << kivo_->Stderr();
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& r : fake_.Requests(kPatchRoute)) {
        if (CardTextOf(r).find(Answer(0)) != std::string::npos) return true;
      }
      return false;
    }, 90s)) << kivo_->Stderr();
  }

  // Every message's answer shows on one card that replies to it and stays;
  // no card shows another message's answer, and none that held an answer is
  // deleted.
  void ExpectEachAnswerOnACardOfItsOwnMessage() {
    // The cards as the chat holds them: created (replying to a message), then
    // patched, some deleted.
    auto history = [&] {
      std::map<std::string, CardHistory> cards;  // by card id
      std::map<std::string, std::vector<std::string>> cardsOf;  // by message
      for (const auto& r : fake_.Requests()) {
        if (r.Method == "POST" && r.Path.starts_with(kMessagesPath) && r.Path.ends_with("/reply")) {
          const std::string card = CardTextOf(r);
          if (card.empty()) continue;
          std::string of = r.Path.substr(kMessagesPath.size());
          of = of.substr(0, of.find('/'));
          std::string id;
          {
            // Every create carries its key: the id the handler gave it. A
            // create recorded before its handler has answered has none yet;
            // the key must not be added here, or the handler would take it
            // for a create sent before and answer it with no id.
            std::lock_guard lk(mu_);
            auto known = byKey_.find(ParseJson(r.Body).value("uuid", std::string()));
            if (known != byKey_.end()) id = known->second;
          }
          if (id.empty()) continue;
          if (!cards.contains(id)) cardsOf[of].push_back(id);
          cards[id].last = card;
          cards[id].all += card;
        } else if (r.Method == "PATCH" && r.Path.starts_with(kMessagesPath)) {
          const std::string id = r.Path.substr(kMessagesPath.size());
          cards[id].last = CardTextOf(r);
          cards[id].all += CardTextOf(r);
        } else if (r.Method == "DELETE" && r.Path.starts_with(kMessagesPath)) {
          cards[r.Path.substr(kMessagesPath.size())].deleted = true;
        }
      }
      return std::make_pair(cards, cardsOf);
    };
    auto report = [&] {
      auto [cards, cardsOf] = history();
      std::string out;
      for (int i = 0; i <= kMessages; ++i) {
        const std::string m = "om_" + std::to_string(i);
        out += m + ":";
        for (const auto& id : cardsOf[m]) {
          const CardHistory& h = cards[id];
          out += " " + id + (h.deleted ? "(deleted)" : "") + "=";
          size_t at = h.last.find("claude reply to ");
          out += at == std::string::npos ? (h.last.find("正在执行中") != std::string::npos ? "running" : "other")
                                         : h.last.substr(at + 16, 11);
        }
        out += "\n";
      }
      return out;
    };
    // Every message's answer shows on a card that replies to it and stays.
    auto answered = [&] {
      auto [cards, cardsOf] = history();
      for (int i = 1; i <= kMessages; ++i) {
        bool shown = false;
        for (const auto& id : cardsOf["om_" + std::to_string(i)]) {
          const CardHistory& h = cards[id];
          shown = shown || (!h.deleted && h.last.find(Answer(i)) != std::string::npos);
        }
        if (!shown) return false;
      }
      return true;
    };
    EXPECT_TRUE(WaitUntil(answered, 120s)) << report() << kivo_->Stderr();
    // Nothing more is on its way once the session waits again.
    EXPECT_TRUE(WaitUntil([&] {
      Json s = SessionOfChat("oc_dev");
      return s.is_object() && s["status"] == "waiting";
    }, 60s));
    std::this_thread::sleep_for(2s);

    auto [cards, cardsOf] = history();
    for (int i = 1; i <= kMessages; ++i) {
      const std::string m = "om_" + std::to_string(i);
      int carrying = 0;
      for (const auto& id : cardsOf[m]) {
        const CardHistory& h = cards[id];
        if (h.last.find(Answer(i)) != std::string::npos && !h.deleted) ++carrying;
        EXPECT_FALSE(h.deleted && h.all.find("claude reply to") != std::string::npos)
            << id << " held an answer and was deleted\n" << report();
        for (int j = 0; j <= kMessages; ++j) {
          if (j != i) {
            EXPECT_EQ(h.last.find(Answer(j)), std::string::npos) << id << " shows another message's answer\n"
                                                                 << report();
          }
        }
      }
      EXPECT_EQ(carrying, 1) << m << "'s answer is on one card\n" << report();
    }
  }

  static constexpr int kMessages = 20;

  std::mutex mu_;
  std::map<std::string, int> made_;
  std::map<std::string, std::string> byKey_;
};

TEST_F(QueuedRepliesE2E, TwentyMessagesTypedWhileTheAgentAnswersGetTwentyCardsEachWithItsOwnAnswer) {
  // The first message makes the session, whose agent answers it once it has
  // started; the rest come after that answer.
  const auto created = std::chrono::steady_clock::now();
  Say("om_0", Question(0));
  ASSERT_NO_FATAL_FAILURE(WaitForTheFirstAnswer());
  // The session holds chat input back itself only while it is new (its first
  // 30 s): after that each message is typed while the agent still answers
  // the ones before, as it is in a long-lived chat.
  std::this_thread::sleep_until(created + 31s);
  for (int i = 1; i <= kMessages; ++i) Say("om_" + std::to_string(i), Question(i));
  ExpectEachAnswerOnACardOfItsOwnMessage();
}

// Inside the session's first 30 s the session holds chat input back while a
// round runs: a message that comes while the round before still owes its
// answer waits for that answer's card, and neither answer goes to the other
// message's card or is lost.
TEST_F(QueuedRepliesE2E, TwentyMessagesQueuedInTheNewSessionsFirstSecondsGetTwentyCardsEachWithItsOwnAnswer) {
  Say("om_0", Question(0));
  ASSERT_NO_FATAL_FAILURE(WaitForTheFirstAnswer());
  // The rest come while the first of them is being answered.
  Say("om_1", Question(1));
  ASSERT_TRUE(WaitUntil([&] {
    Json s = SessionOfChat("oc_dev");
    return s.is_object() && s["status"] == "running";
  }, 30s));
  for (int i = 2; i <= kMessages; ++i) Say("om_" + std::to_string(i), Question(i));
  ExpectEachAnswerOnACardOfItsOwnMessage();
}

}  // namespace
}  // namespace kivo::e2e
