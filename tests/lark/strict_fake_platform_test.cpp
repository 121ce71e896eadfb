// The fake platform refuses what the platform refuses: each kind of wrong
// request once, sent over HTTP as any client would send it, and the service's
// own cards, which it must take.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "fakes/lark/fake_card_rules.h"
#include "fakes/lark/fake_lark_platform.h"
#include "kivo_test_paths.h"

namespace kivo::lark {
namespace {

using nlohmann::json;

const std::string kCard =
    json{{"schema", "2.0"},
         {"config", {{"update_multi", true}}},
         {"body", {{"elements", json::array({{{"tag", "markdown"}, {"content", "完成"}}})}}}}
        .dump();

std::string cardWithSelectID(const std::string& id) {
  json select = {{"tag", "select_static"},
                 {"element_id", id},
                 {"options", json::array({{{"text", {{"tag", "plain_text"}, {"content", "a"}}}, {"value", "a"}}})}};
  return json{{"schema", "2.0"}, {"body", {{"elements", json::array({select})}}}}.dump();
}

json textBody(const std::string& receiveID = "oc_chat") {
  return {{"receive_id", receiveID}, {"msg_type", "text"}, {"content", json{{"text", "hi"}}.dump()}};
}

class StrictFakePlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = send("POST", "/open-apis/auth/v3/tenant_access_token/internal",
                  json{{"app_id", "cli_a1b2c3d4e5f60718"}, {"app_secret", "s"}}.dump(), false);
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = json::parse(r.body)["tenant_access_token"].get<std::string>();
  }

  HttpResponse send(const std::string& method, const std::string& target, const std::string& body,
                    bool withToken = true) {
    HttpRequest req;
    req.method = method;
    req.url = fake_.BaseURL() + target;
    req.body = body;
    req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    if (withToken) req.headers.emplace_back("Authorization", "Bearer " + token_);
    auto got = HttpDo(req);
    EXPECT_TRUE(got.ok()) << target;
    return got.ok() ? *got : HttpResponse{0, {}, ""};
  }

  fakes::FakeLarkPlatform fake_;
  std::string token_;
};

TEST_F(StrictFakePlatform, RefusesEachKindOfWrongRequestWithThePlatformsError) {
  const std::string messages = "/open-apis/im/v1/messages";
  json card = textBody();
  card["msg_type"] = "interactive";
  card["content"] = cardWithSelectID("ti_0123456789abcdef0123");
  json longUUID = textBody();
  longUUID["uuid"] = std::string(60, 'u');
  json asObject = textBody();
  asObject["content"] = json{{"text", "hi"}};
  json notJSON = textBody();
  notJSON["content"] = "hi";
  json cardType = textBody();
  cardType["msg_type"] = "card";
  struct Case {
    const char* what;
    std::string method, target, body;
    int64_t code;
    bool token = true;
  };
  const std::vector<Case> cases = {
      {"no receive_id_type", "POST", messages, textBody().dump(), 99992402},
      {"receive_id_type chat", "POST", messages + "?receive_id_type=chat", textBody().dump(), 99992402},
      {"msg_type card", "POST", messages + "?receive_id_type=chat_id", cardType.dump(), 99992402},
      {"content an object", "POST", messages + "?receive_id_type=chat_id", asObject.dump(), 99992402},
      {"content not JSON", "POST", messages + "?receive_id_type=chat_id", notJSON.dump(), 230001},
      {"no receive_id", "POST", messages + "?receive_id_type=chat_id",
       json{{"msg_type", "text"}, {"content", json{{"text", "hi"}}.dump()}}.dump(), 99992402},
      {"element_id of 23 characters", "POST", messages + "?receive_id_type=chat_id", card.dump(), 230099},
      {"uuid of 60 characters", "POST", messages + "?receive_id_type=chat_id", longUUID.dump(), 99992402},
      {"reply body not JSON", "POST", messages + "/om_1/reply", "msg_type=text", 9499},
      {"patch with msg_type instead of content", "PATCH", messages + "/om_1",
       json{{"msg_type", "interactive"}}.dump(), 99992402},
      {"emoji_type at the top level", "POST", messages + "/om_1/reactions", json{{"emoji_type", "THINKING"}}.dump(),
       99992402},
      {"chat_mode room", "POST", "/open-apis/im/v1/chats?user_id_type=open_id&uuid=kivo-s1-1",
       json{{"name", "n"}, {"chat_mode", "room"}, {"chat_type", "private"}}.dump(), 99992402},
      {"member deletion without member_id_type", "DELETE", "/open-apis/im/v1/chats/oc_chat/members",
       json{{"id_list", {"cli_a1b2c3d4e5f60718"}}}.dump(), 99992402},
      {"user_id_type email", "GET", "/open-apis/contact/v3/users/ou_1?user_id_type=email", "", 99992402},
      {"resource without type", "GET", messages + "/om_1/resources/file_v3_1", "", 99992402},
      {"container_id_type group", "GET", messages + "?container_id_type=group&container_id=oc_chat&page_size=1", "",
       99992402},
      {"empty token body", "POST", "/open-apis/auth/v3/tenant_access_token/internal", "{}", 10003, false},
      {"no token", "POST", messages + "?receive_id_type=chat_id", textBody().dump(), 99991663, false},
  };
  for (const auto& c : cases) {
    fake_.ClearRequests();
    auto r = send(c.method, c.target, c.body, c.token);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    auto answer = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << c.what << ": " << r.body;
    EXPECT_EQ(answer.value("code", int64_t{0}), c.code) << c.what << ": " << r.body;
    EXPECT_TRUE(answer.contains("msg") && answer["msg"].is_string()) << c.what;
    EXPECT_EQ(fake_.Requests().size(), 1u) << c.what << ": a refused request is still recorded";
  }
  EXPECT_TRUE(fake_.CreatedMessages().empty()) << "a refused create posted a message";
}

TEST_F(StrictFakePlatform, CarriesOutTheSameRequestsWhenTheyAreRight) {
  const std::string messages = "/open-apis/im/v1/messages";
  json card = textBody();
  card["msg_type"] = "interactive";
  card["content"] = cardWithSelectID("ti_0123456789abcdef0");
  card["uuid"] = std::string(50, 'u');
  struct Case {
    const char* what;
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"text to a chat", "POST", messages + "?receive_id_type=chat_id", textBody().dump()},
      {"card with a 20-character element_id and a 50-character uuid", "POST", messages + "?receive_id_type=open_id",
       card.dump()},
      {"reply", "POST", messages + "/om_1/reply",
       json{{"msg_type", "text"}, {"content", json{{"text", "hi"}}.dump()}, {"reply_in_thread", true}}.dump()},
      {"patch", "PATCH", messages + "/om_1", json{{"content", kCard}}.dump()},
      {"reaction", "POST", messages + "/om_1/reactions", json{{"reaction_type", {{"emoji_type", "THINKING"}}}}.dump()},
      {"chat", "POST", "/open-apis/im/v1/chats?user_id_type=open_id&uuid=kivo-s1-1",
       json{{"name", "n"}, {"chat_mode", "group"}, {"chat_type", "private"}, {"user_id_list", {"ou_1"}}}.dump()},
      {"member deletion of an app", "DELETE", "/open-apis/im/v1/chats/oc_chat/members?member_id_type=app_id",
       json{{"id_list", {"cli_a1b2c3d4e5f60718"}}}.dump()},
      {"member deletion of a user by open id", "DELETE", "/open-apis/im/v1/chats/oc_chat/members",
       json{{"id_list", {"ou_1"}}}.dump()},
      {"user", "GET", "/open-apis/contact/v3/users/ou_1?user_id_type=open_id", ""},
      {"resource", "GET", messages + "/om_1/resources/file_v3_1?type=file", ""},
      {"history", "GET", messages + "?container_id_type=chat&container_id=oc_chat&page_size=1", ""},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
  }
}

TEST(FakeCardRules, TakeEveryGoldenCardOfTheService) {
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(KIVO_SOURCE_DIR) + "/tests/lark/golden")) {
    std::ifstream in(entry.path());
    json card = json::parse(in);
    EXPECT_EQ(fakes::CardProblem(card), "") << entry.path().filename();
    ++seen;
  }
  EXPECT_GE(seen, 10u);
}

TEST(FakeCardRules, RefuseWhatJSON2DoesNotAccept) {
  auto card = [](json elements) { return json{{"schema", "2.0"}, {"body", {{"elements", std::move(elements)}}}}; };
  const json text = {{"tag", "plain_text"}, {"content", "a"}};
  struct Case {
    const char* what;
    json card;
    const char* where;  // the start of the reported place
  };
  const std::vector<Case> cases = {
      {"schema 3.0", {{"schema", "3.0"}, {"body", {{"elements", json::array()}}}}, "schema"},
      {"no body", {{"schema", "2.0"}}, "body"},
      {"unknown top-level key", {{"schema", "2.0"}, {"elements", json::array()}, {"body", {{"elements", json::array()}}}},
       "card.elements"},
      {"update_multi false", {{"schema", "2.0"}, {"config", {{"update_multi", false}}}, {"body", {{"elements", json::array()}}}},
       "config.update_multi"},
      {"component of the older form", card({{{"tag", "action"}, {"actions", json::array()}}}), "body.elements[0].tag"},
      {"unknown property", card({{{"tag", "markdown"}, {"content", "a"}, {"colour", "red"}}}), "body.elements[0].colour"},
      {"markdown without content", card({{{"tag", "markdown"}}}), "body.elements[0].content"},
      {"element_id starting with a digit", card({{{"tag", "hr"}, {"element_id", "1abc"}}}), "body.elements[0].element_id"},
      {"element_id with a dash", card({{{"tag", "hr"}, {"element_id", "a-b"}}}), "body.elements[0].element_id"},
      {"element_id used twice", card({{{"tag", "hr"}, {"element_id", "a"}}, {{"tag", "hr"}, {"element_id", "a"}}}),
       "body.elements[1].element_id"},
      {"column outside a column_set", card({{{"tag", "column"}, {"elements", json::array()}}}), "body.elements[0].tag"},
      {"markdown as a column", card({{{"tag", "column_set"}, {"columns", {{{"tag", "markdown"}, {"content", "a"}}}}}}),
       "body.elements[0].columns[0].tag"},
      {"button type unknown", card({{{"tag", "button"}, {"type", "big"}, {"text", text}}}), "body.elements[0].type"},
      {"text without its tag", card({{{"tag", "div"}, {"text", {{"content", "a"}}}}}), "body.elements[0].text.tag"},
      {"behavior of unknown type",
       card({{{"tag", "button"}, {"text", text}, {"behaviors", {{{"type", "jump"}}}}}}), "body.elements[0].behaviors[0].type"},
      {"select whose initial option is missing",
       card({{{"tag", "select_static"}, {"initial_option", "b"}, {"options", {{{"text", text}, {"value", "a"}}}}}}),
       "body.elements[0].initial_option"},
      {"form without a name", card({{{"tag", "form"}, {"elements", json::array()}}}), "body.elements[0].name"},
      {"input in a form without a name",
       card({{{"tag", "form"}, {"name", "f"}, {"elements", {{{"tag", "input"}}}}}}), "body.elements[0].elements[0].name"},
      {"table without rows", card({{{"tag", "table"}, {"columns", json::array()}}}), "body.elements[0].rows"},
      {"older form without elements", {{"header", json::object()}}, "elements"},
  };
  for (const auto& c : cases) {
    const std::string problem = fakes::CardProblem(c.card);
    EXPECT_EQ(problem.rfind(std::string(c.where) + ":", 0), 0u) << c.what << ": " << problem;
  }
}

}  // namespace
}  // namespace kivo::lark
