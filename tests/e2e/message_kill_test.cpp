// The service killed with SIGKILL while a chat message is half done, then
// started again: a message whose frame was answered but whose input still
// waited is typed by the next process, once; a message whose frame was not
// answered comes again from the platform and is recognised, so it is typed
// once and gets one card.

#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

const char kPatchRoute[] = "PATCH /open-apis/im/v1/messages/:message_id";

// The card a request carries, as text; empty when it carries none.
std::string CardTextOf(const fakes::RecordedRequest& r) {
  Json body = ParseJson(r.Body);
  if (!body.is_object() || !body["content"].is_string()) return "";
  if (body.contains("msg_type") && body["msg_type"] != "interactive") return "";
  return body["content"].get<std::string>();
}

// A card patch that no longer shows the running text: the round's answer.
bool AnswersARound(const fakes::RecordedRequest& r) {
  const std::string card = CardTextOf(r);
  return !card.empty() && card.find("正在执行中") == std::string::npos;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Run without a renderer and with one: what a card shows must not change
// what survives the kill.
class MessageKillE2E : public EitherRendererLarkServiceTest {
 protected:
  void SetUp() override {
    EitherRendererLarkServiceTest::SetUp();
    if (IsSkipped()) return;
    SetDeveloper("ou_dev");
    StartService();
  }

  void Kill() {
    ASSERT_TRUE(kivo_->Signal(SIGKILL));
    EXPECT_EQ(kivo_->Wait(), 128 + SIGKILL);
    kivo_.reset();
  }

  // Some card (created or patched) shows the text.
  bool ACardShows(const std::string& text) {
    for (const auto& r : fake_.Requests()) {
      if (CardTextOf(r).find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string Diagnostics() { return kivo_ ? kivo_->Stderr() : std::string(); }

  // Everything the session's shells printed, as the bot's database holds
  // it: the shell killed with the service and the one revived after it.
  std::string StoredHistory(const std::string& id) {
    std::string path;
    for (const auto& e : std::filesystem::recursive_directory_iterator(box_.root())) {
      if (e.path().filename() == "kivo.db") path = e.path().string();
    }
    std::string out;
    sqlite3* db = nullptr;
    if (path.empty() || sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT content FROM session_output_chunks WHERE session_id=? ORDER BY seq", -1, &st,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) {
        const void* p = sqlite3_column_blob(st, 0);
        if (p) out.append(static_cast<const char*>(p), sqlite3_column_bytes(st, 0));
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  bool StoredShows(const std::string& id, const std::string& text) {
    return WaitUntil([&] { return Occurrences(StoredHistory(id), text) > 0; }, 60s);
  }
};

TEST_P(MessageKillE2E, AnInputAcceptedButNotYetTypedIsTypedOnceAfterTheRestart) {
  // The second piece waits for the card that answers the first piece's
  // round; that card's patch is held, so the service dies with the piece
  // queued and the message's frame answered.
  fake_.HoldNext(kPatchRoute, 1, AnswersARound);
  const EventFrame frame =
      ChatMessageFrame({"om_1", "oc_dev", "group", "ou_dev", "echo first-$((1+2)) | echo queued-$((5+6))"});
  ASSERT_TRUE(fake_.SendBinary(frame.Bytes));
  ASSERT_TRUE(WaitForFrameReply(fake_, frame.Seq)) << Diagnostics();
  ASSERT_TRUE(fake_.WaitForHeld(1, 60s)) << Diagnostics();
  const std::string id = SessionIDOfChat("oc_dev");
  ASSERT_FALSE(id.empty()) << Diagnostics();
  ASSERT_TRUE(StoredShows(id, "first-3")) << Diagnostics();
  ASSERT_EQ(Occurrences(Output(id), "queued-11"), 0u) << "the second piece was typed before the kill\n" << Output(id) << Diagnostics();
  Kill();
  fake_.ReleaseHeld();

  const auto restarted = std::chrono::steady_clock::now();
  StartService();
  ASSERT_TRUE(StoredShows(id, "queued-11")) << Diagnostics();
  // Its round is answered in the chat like any other: a running card for
  // the message, then the patch with the round's answer.
  EXPECT_TRUE(WaitUntil([&] {
    std::optional<std::chrono::steady_clock::time_point> running;
    for (const auto& r : RepliesTo("om_1")) {
      if (r.At > restarted && !CardTextOf(r).empty()) running = r.At;
    }
    if (!running) return false;
    for (const auto& r : fake_.Requests(kPatchRoute)) {
      if (r.At > *running && AnswersARound(r)) return true;
    }
    return false;
  }, 60s)) << Diagnostics();
  // A message typed after it comes after it: by then a second typing of the
  // recovered piece would show too.
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_2", "oc_dev", "group", "ou_dev", "echo later-$((4+4))"}).Bytes));
  ASSERT_TRUE(StoredShows(id, "later-8")) << Diagnostics();
  const std::string history = StoredHistory(id);
  EXPECT_EQ(Occurrences(history, "queued-11"), 1u);
  EXPECT_EQ(Occurrences(history, "first-3"), 1u);
}

TEST_P(MessageKillE2E, AMessageDeliveredAgainAfterTheRestartIsNotTypedAgain) {
  // The running card is posted, but the service dies before it hears so.
  fake_.HoldNext(kReplyRoute, 1, [](const fakes::RecordedRequest& r) { return !CardTextOf(r).empty(); });
  const EventFrame frame = ChatMessageFrame({"om_1", "oc_dev", "group", "ou_dev", "echo once-$((2+5))"});
  ASSERT_TRUE(fake_.SendBinary(frame.Bytes));
  ASSERT_TRUE(fake_.WaitForHeld(1, 60s)) << Diagnostics();
  const std::string id = SessionIDOfChat("oc_dev");
  ASSERT_FALSE(id.empty()) << Diagnostics();
  ASSERT_TRUE(StoredShows(id, "once-7")) << Diagnostics();
  Kill();
  fake_.ReleaseHeld();

  StartService();
  // The platform delivers the frame again, as it does one the dying
  // service left unanswered.
  ASSERT_TRUE(fake_.SendBinary(frame.Bytes));
  auto answer = WaitForFrameAnswer(fake_, frame.Seq);
  ASSERT_TRUE(answer.has_value()) << Diagnostics();
  EXPECT_EQ(answer->Code, 200);
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_2", "oc_dev", "group", "ou_dev", "echo later-$((4+4))"}).Bytes));
  ASSERT_TRUE(StoredShows(id, "later-8")) << Diagnostics();
  EXPECT_EQ(Occurrences(StoredHistory(id), "once-7"), 1u) << "the repeat was typed";
  size_t cards = 0;
  for (const auto& m : fake_.CreatedMessages()) {
    if (m.Path == "/open-apis/im/v1/messages/om_1/reply") ++cards;
  }
  EXPECT_EQ(cards, 1u) << "the message got one card";
}

TEST_P(MessageKillE2E, AFrameIsAnsweredBeforeItsTypingAndAKillBeforeEnterTypesItOnceAfterTheRestart) {
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_0", "oc_dev", "group", "ou_dev", "echo ready-$((1+1))"}).Bytes));
  const std::string id = SessionIDOfChat("oc_dev");
  ASSERT_FALSE(id.empty()) << Diagnostics();
  ASSERT_TRUE(StoredShows(id, "ready-2")) << Diagnostics();

  // The frame is answered once the input is recorded, while the session's
  // pause before Enter still runs: the shell has not run it yet.
  const EventFrame frame = ChatMessageFrame({"om_1", "oc_dev", "group", "ou_dev", "echo cut-$((3+4))"});
  ASSERT_TRUE(fake_.SendBinary(frame.Bytes));
  ASSERT_TRUE(WaitForFrameReply(fake_, frame.Seq)) << Diagnostics();
  EXPECT_EQ(Occurrences(Output(id), "cut-7"), 0u) << "the frame waited for the typing";
  Kill();

  StartService();
  ASSERT_TRUE(StoredShows(id, "cut-7")) << Diagnostics();
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_2", "oc_dev", "group", "ou_dev", "echo later-$((4+4))"}).Bytes));
  ASSERT_TRUE(StoredShows(id, "later-8")) << Diagnostics();
  EXPECT_EQ(Occurrences(StoredHistory(id), "cut-7"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Renderer, MessageKillE2E, ::testing::Bool(), RendererRunName);

}  // namespace
}  // namespace kivo::e2e
