// An agent reads its Feishu chat through the real service: a fake agent first
// on PATH runs the chat-context skill's history request with its session's
// token, and gets the messages of the chat its session is bound to from the
// fake platform.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/json.h"
#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

const char kChat[] = "oc_e2e_chat";
const char kListRoute[] = "GET /open-apis/im/v1/messages";

// Newest first, as the platform answers.
fakes::FakeReply History(const fakes::RecordedRequest& r) {
  const std::string c = r.QueryValue("container_id");
  Json items = Json::array();
  items.push_back({{"message_id", "om_2"}, {"msg_type", "text"}, {"body", {{"content", R"({"text":"second in )" + c + R"("})"}}},
                   {"sender", {{"id", "ou_b"}, {"sender_type", "user"}}}, {"create_time", "1700000060000"},
                   {"update_time", "1700000060000"}});
  items.push_back({{"message_id", "om_1"}, {"msg_type", "image"}, {"body", {{"content", R"({"image_key":"img_1"})"}}},
                   {"sender", {{"id", "ou_a"}, {"sender_type", "user"}}}, {"create_time", "1700000000000"},
                   {"update_time", "1700000000000"}});
  Json body = {{"code", 0}, {"msg", "ok"}, {"data", {{"items", items}, {"has_more", false}}}};
  return {200, body.dump(), {{"Content-Type", "application/json"}}};
}

std::string DatabasePath(const Sandbox& box) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(box.kivo_home())) {
    if (e.path().filename() == "kivo.db") return e.path().string();
  }
  return {};
}

// What the chat binding leaves in the store, written while the service is stopped.
void BindInStore(const std::string& db_path, const std::string& id, const std::string& chat) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK) << db_path;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE sessions SET lark_chat_id=? WHERE id=?", -1, &st, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_text(st, 1, chat.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

class AgentContextE2E : public LarkServiceTest {
 protected:
  void SetUp() override {
    AddEnv(WithFakeAgent(box_, "kivo-fake-context-agent.sh", "claude"));
    fake_.SetHandler(kListRoute, History);
  }

  // Types a line into the agent and returns the answer its request got.
  Json Ask(WebSocket& ws, std::string& output, const std::string& label) {
    EXPECT_TRUE(ws.SendText(JsonDump(Json{{"type", "input"}, {"data", label + "\r"}})));
    EXPECT_TRUE(ws.ReadOutputUntil("context request done: " + label, output)) << output;
    const std::string path = box_.home() + "/context-answer-" + label + ".json";
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(path); }));
    const std::string text = ReadText(path);
    auto parsed = JsonParse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? *parsed : Json();
  }
};

TEST_F(AgentContextE2E, AnAgentReadsTheMessagesOfItsOwnBoundChat) {
  StartService();
  Reply created = Http(port_, "POST", "/api/sessions", JsonDump(Json{{"name", "context"}}), {{"Cookie", cookie_}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = ParseJson(created.body)["id"].get<std::string>();
  {
    WebSocket ws(port_, "/api/sessions/" + id + "/ws", cookie_);
    ASSERT_TRUE(ws.ok()) << ws.error();
    std::string output;
    ASSERT_TRUE(ws.ReadOutputUntil("fake-context-agent-ready", output)) << output;
    // Not bound to a chat yet: the agent is told so, and nothing is read.
    Json unbound = Ask(ws, output, "unbound");
    EXPECT_EQ(unbound, Json({{"error", "session is not bound to a Feishu chat"}}));
    EXPECT_TRUE(fake_.Requests(kListRoute).empty());
  }
  StopService();
  BindInStore(DatabasePath(box_), id, kChat);

  StartService();
  // A message in the bound chat that names the session revives it.
  ASSERT_TRUE(fake_.WaitForConnections(2, std::chrono::seconds(20))) << kivo_->Stderr();
  EventFrame frame = ChatMessageFrame({"om_revive", kChat, "group", "ou_dev", "revive " + id});
  ASSERT_TRUE(fake_.SendBinary(frame.Bytes));
  ASSERT_TRUE(WaitForFrameReply(fake_, frame.Seq)) << kivo_->Stderr();
  WebSocket ws(port_, "/api/sessions/" + id + "/ws", cookie_);
  ASSERT_TRUE(ws.ok()) << ws.error();
  std::string output;
  ASSERT_TRUE(ws.ReadOutputUntil("fake-context-agent-ready", output)) << output;
  Json page = Ask(ws, output, "bound");
  ASSERT_TRUE(page.is_object()) << page.dump();
  EXPECT_EQ(page["count"], 2) << page.dump();
  EXPECT_EQ(page["context"]["session_id"], id);
  EXPECT_EQ(page["context"]["chat_id"], kChat);
  EXPECT_EQ(page["context"]["chat_name"], std::string("群") + kChat);
  EXPECT_EQ(page["context"]["self"]["app_id"], "cli_e2e");
  ASSERT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["messages"][0]["message_id"], "om_1") << "oldest first";
  EXPECT_EQ(page["messages"][0]["text"], "[图片]");
  EXPECT_EQ(page["messages"][1]["text"], std::string("second in ") + kChat);

  // The chat message waits for the revived agent's start-up, so it may be
  // typed (and read the history once more) at any time from here on.
  auto asked = fake_.Requests(kListRoute);
  ASSERT_GE(asked.size(), 1u);
  EXPECT_EQ(asked[0].QueryValue("container_id"), kChat);
  EXPECT_EQ(asked[0].QueryValue("container_id_type"), "chat");
  EXPECT_EQ(asked[0].QueryValue("page_size"), "50");

  // An unknown session gets the plain not-found reply, and reads nothing.
  const size_t before = fake_.Requests(kListRoute).size();
  Reply foreign = Http(port_, "GET", "/api/sessions/sess-999/lark/messages", "",
                       {{"Authorization", "Bearer not-the-token"}});
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(foreign.body, "404 page not found\n");
  // (The queued chat message alone may still be typed and read once more.)
  EXPECT_LE(fake_.Requests(kListRoute).size(), before + 1);
}

}  // namespace
}  // namespace kivo::e2e
