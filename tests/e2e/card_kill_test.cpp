// The service killed with SIGKILL while a card's request is under way at the
// platform (the fake holds its answer back), then started again: the card
// that was being created is sent again under the same idempotency key, so the
// chat gets it once, and a reply card's patch that was cut short arrives,
// also when the start replaces the notifier that began to resend it and when
// the first resend is refused. A round still running when the service died
// never gets its answer: its card says so once after the restart.

#include <signal.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"
#include "lark/card_state_file.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

const char kPatchRoute[] = "PATCH /open-apis/im/v1/messages/:message_id";

Json BodyOf(const fakes::RecordedRequest& r) { return ParseJson(r.Body); }

// The card a request carries, parsed from its "content".
Json CardOf(const fakes::RecordedRequest& r) {
  Json body = BodyOf(r);
  if (!body.is_object() || !body["content"].is_string()) return Json();
  auto card = JsonParse(body["content"].get<std::string>());
  return card.ok() ? *card : Json();
}

bool IsCard(const fakes::RecordedRequest& r) {
  Json body = BodyOf(r);
  return body.is_object() && body["msg_type"] == "interactive";
}

std::vector<fakes::RecordedRequest> CardsAmong(const std::vector<fakes::RecordedRequest>& replies) {
  std::vector<fakes::RecordedRequest> out;
  for (const auto& r : replies) {
    if (IsCard(r)) out.push_back(r);
  }
  return out;
}

// The bot's card-state file as the service left it.
lark::CardStateData CardStateIn(const std::string& kivo_home) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(kivo_home)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.rfind("cards-", 0) == 0 && e.path().extension() == ".json") {
      auto text = ReadFile(e.path().string());
      if (!text) return {};
      auto data = lark::DecodeCardState(*text);
      return data.ok() ? *data : lark::CardStateData{};
    }
  }
  return {};
}

// Run without a renderer and with one: what a card shows must not change
// what survives the kill.
class CardKillE2E : public EitherRendererLarkServiceTest {
 protected:
  void SetUp() override {
    EitherRendererLarkServiceTest::SetUp();
    if (IsSkipped()) return;
    SetDeveloper("ou_dev");
    StartService();
  }

  void Say(const std::string& id, const std::string& text) {
    ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({id, "oc_dev", "group", "ou_dev", text}).Bytes));
  }

  void Kill() {
    ASSERT_TRUE(kivo_->Signal(SIGKILL));
    EXPECT_EQ(kivo_->Wait(), 128 + SIGKILL);
    kivo_.reset();
  }

  std::vector<fakes::RecordedRequest> CardsRepliedTo(const std::string& message_id) {
    return CardsAmong(RepliesTo(message_id));
  }

  lark::CardStateData CardState() { return CardStateIn(box_.kivo_home()); }

  std::string Diagnostics() { return kivo_ ? kivo_->Stderr() : std::string(); }
};

TEST_P(CardKillE2E, ACardWhoseCreateWasCutShortIsSentAgainUnderItsKeyAndPostedOnce) {
  // The platform posts the running card, but the service dies before it hears so.
  fake_.HoldNext(kReplyRoute, 1, IsCard);
  Say("om_1", "echo held-card");
  ASSERT_TRUE(fake_.WaitForHeld(1, 60s)) << Diagnostics();
  Kill();
  fake_.ReleaseHeld();
  ASSERT_EQ(CardsRepliedTo("om_1").size(), 1u);
  const fakes::RecordedRequest first = CardsRepliedTo("om_1")[0];
  const std::string uuid = BodyOf(first)["uuid"].get<std::string>();
  ASSERT_EQ(uuid.size(), 32u);

  StartService();
  ASSERT_TRUE(WaitUntil([&] { return CardsRepliedTo("om_1").size() >= 2; }, 60s)) << Diagnostics();
  const fakes::RecordedRequest again = CardsRepliedTo("om_1")[1];
  EXPECT_EQ(BodyOf(again)["uuid"], uuid) << "the card goes out again under the key of its first request";
  EXPECT_EQ(CardOf(again), CardOf(first));
  std::vector<std::string> posted;
  for (const auto& m : fake_.CreatedMessages()) {
    if (m.UUID == uuid) posted.push_back(m.MessageID);
  }
  ASSERT_EQ(posted.size(), 1u) << "the chat got the card once";
  // The restarted service knows the card as the session's current one.
  EXPECT_TRUE(WaitUntil([&] {
    const lark::CardStateData state = CardState();
    bool current = false;
    for (const auto& [key, n] : state.Latest) current = current || n.MessageID == posted[0];
    return current && state.Pending.empty();
  }, 30s)) << Diagnostics();
  EXPECT_EQ(CardsRepliedTo("om_1").size(), 2u);
}

TEST_P(CardKillE2E, AReplyCardsPatchCutShortByAKillArrivesAfterTheRestart) {
  // The round's reply fills the running card; the patch that carries it (the
  // first that no longer shows the running text) is held until the service
  // is gone.
  auto carriesReply = [](const fakes::RecordedRequest& r) {
    const std::string card = JsonDump(CardOf(r));
    return !card.empty() && card != "null" && card.find("正在执行中") == std::string::npos;
  };
  fake_.HoldNext(kPatchRoute, 1, carriesReply);
  Say("om_1", "echo patched-reply-$((3+4))");
  ASSERT_TRUE(fake_.WaitForHeld(1, 90s)) << Diagnostics();
  Kill();
  fake_.ReleaseHeld();
  std::vector<fakes::RecordedRequest> held;
  for (const auto& r : fake_.Requests(kPatchRoute)) {
    if (carriesReply(r)) held.push_back(r);
  }
  ASSERT_EQ(held.size(), 1u);

  StartService();
  auto resent = [&] {
    std::vector<fakes::RecordedRequest> out;
    for (const auto& r : fake_.Requests(kPatchRoute)) {
      if (r.Path == held[0].Path && r.At > held[0].At && CardOf(r) == CardOf(held[0])) out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return !resent().empty(); }, 60s)) << Diagnostics();
  EXPECT_TRUE(WaitUntil([&] { return CardState().Pending.empty(); }, 30s)) << Diagnostics();
  EXPECT_EQ(CardsRepliedTo("om_1").size(), 1u) << "the reply is in the card it was meant for";
}

TEST_P(CardKillE2E, ARoundAKillCutShortIsToldInItsCardOnceAfterTheRestart) {
  // The command keeps printing, so its round runs and its card says so until
  // the service dies with the shell.
  Say("om_1", "while :; do echo tick-$((2+3)); sleep 0.2; done");
  ASSERT_TRUE(WaitUntil([&] { return !CardsRepliedTo("om_1").empty(); }, 60s)) << Diagnostics();
  std::string card;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& [key, n] : CardState().Latest) {
      if (n.Running && !n.MessageID.empty()) card = n.MessageID;
    }
    return !card.empty();
  }, 30s)) << Diagnostics();
  Kill();

  const std::string told = "Kivo 服务已重启，这条消息的回复没有送达，请重新发送。";
  // The card's patches that say so and keep their controls (a retirement
  // later patches the card without them).
  auto tellings = [&] {
    size_t n = 0;
    for (const auto& r : fake_.Requests(kPatchRoute)) {
      const std::string text = JsonDump(CardOf(r));
      if (r.Path == "/open-apis/im/v1/messages/" + card && text.find(told) != std::string::npos &&
          text.find("\"callback\"") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return tellings() == 1; }, 60s)) << Diagnostics();
  EXPECT_TRUE(WaitUntil([&] {
    const lark::CardStateData state = CardState();
    for (const auto& [key, n] : state.Latest) {
      if (n.MessageID == card) return !n.Running && state.Pending.empty();
    }
    return false;
  }, 30s)) << Diagnostics();
  EXPECT_EQ(CardsRepliedTo("om_1").size(), 1u) << "no new card: the round's own card says it";

  // The next start has nothing more to say about it.
  StopService();
  StartService();
  EXPECT_TRUE(WaitUntil([&] { return CardState().Pending.empty(); }, 30s)) << Diagnostics();
  EXPECT_EQ(tellings(), 1u) << Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Renderer, CardKillE2E, ::testing::Bool(), RendererRunName);

// The bot's credentials from the environment (false) or from the
// configuration file (true). With the file, the start applies the default
// bot's settings, which give the Manager a new notifier: the one the runtime
// was built with, and which began to resend what the killed process left
// pending, is replaced.
class CardKillRestartE2E : public LarkServiceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    port_ = FreePort();
    if (GetParam()) {
      const std::string conf = box_.kivo_home() + "/instances/" + std::to_string(port_) + "/conf";
      std::filesystem::create_directories(conf);
      const Json cfg = {{"lark_app_id", env_["LARK_APP_ID"]},
                        {"lark_app_secret", env_["LARK_APP_SECRET"]},
                        {"lark_notify_receive_id", "ou_dev"}};
      ASSERT_FALSE(WriteFileAtomically(conf + "/config.local.json", JsonDump(cfg), 0600));
      env_.erase("LARK_APP_ID");
      env_.erase("LARK_APP_SECRET");
    } else {
      SetDeveloper("ou_dev");
    }
    StartService();
  }

  std::string Diagnostics() { return kivo_ ? kivo_->Stderr() : std::string(); }
};

std::string CredentialsRunName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "ConfigurationFile" : "Environment";
}

TEST_P(CardKillRestartE2E, AReplyPatchCutShortByAKillIsResentOnTheScheduleAfterTheRestart) {
  // The round's reply fills the running card: the first patch that no
  // longer shows the running text carries it.
  auto carriesReply = [](const fakes::RecordedRequest& r) {
    const Json card = CardOf(r);
    return card.is_object() && JsonDump(card).find("正在执行中") == std::string::npos;
  };
  fake_.HoldNext(kPatchRoute, 1, carriesReply);
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_1", "oc_dev", "group", "ou_dev", "echo patched-reply-$((3+4))"}).Bytes));
  ASSERT_TRUE(fake_.WaitForHeld(1, 90s)) << Diagnostics();
  ASSERT_TRUE(kivo_->Signal(SIGKILL));
  EXPECT_EQ(kivo_->Wait(), 128 + SIGKILL);
  kivo_.reset();
  fake_.ReleaseHeld();
  std::vector<fakes::RecordedRequest> held;
  for (const auto& r : fake_.Requests(kPatchRoute)) {
    if (carriesReply(r)) held.push_back(r);
  }
  ASSERT_EQ(held.size(), 1u);

  // The first resend after the restart is refused, whichever notifier sends
  // it: the reply still arrives, from the next pass of the resend.
  std::atomic<int> refused{0};
  fake_.SetHandler(kPatchRoute, [&](const fakes::RecordedRequest& r) {
    if (carriesReply(r) && refused.fetch_add(1) == 0) {
      return fakes::FakeReply(400, R"({"code":230020,"msg":"refused"})",
                              {{"Content-Type", "application/json; charset=utf-8"}});
    }
    return fakes::FakeReply(200, R"({"code":0,"msg":"ok","data":{}})",
                            {{"Content-Type", "application/json; charset=utf-8"}});
  });
  StartService();
  auto resent = [&] {
    std::vector<fakes::RecordedRequest> out;
    for (const auto& r : fake_.Requests(kPatchRoute)) {
      if (r.Path == held[0].Path && r.At > held[0].At && CardOf(r) == CardOf(held[0])) out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return resent().size() >= 2; }, 90s))
      << "refused resends: " << refused.load() << "\n" << Diagnostics();
  EXPECT_TRUE(WaitUntil([&] { return CardStateIn(box_.kivo_home()).Pending.empty(); }, 30s)) << Diagnostics();
  EXPECT_EQ(CardsAmong(RepliesTo("om_1")).size(), 1u) << "the reply is in the card it was meant for";
}

INSTANTIATE_TEST_SUITE_P(Credentials, CardKillRestartE2E, ::testing::Bool(), CredentialsRunName);

}  // namespace
}  // namespace kivo::e2e
