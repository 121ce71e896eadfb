// The developer-console script inside Chromium against the stand-in console:
// which calls it makes, with which bodies and headers, and what it returns or
// throws.

#include <gtest/gtest.h>

#include "app/feishu_setup_run.h"
#include "fakes/devconsole/dev_console_stand_in.h"
#include "feishu_browser_support.h"

namespace kivo::app::testing {
namespace {

using fakes::DevConsoleStandIn;
using nlohmann::json;

class ConsoleScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { browser_ = new TestChromium(); }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(browser_->ok()) << browser_->error();
    ASSERT_TRUE(browser_->Navigate(console_.BaseURL() + "/app").ok());
    console_.Server().ClearRequests();
  }

  // Runs the script as the automation does, with the publish poll's pause
  // shortened; the value, or the thrown message's first line.
  Result<Json> Run(const std::string& name, const std::string& mode, const std::string& id) {
    FeishuConsoleAddresses addresses;
    addresses.BaseURL = console_.BaseURL();
    addresses.Origins = {console_.BaseURL()};
    std::string expression = FeishuConsoleScript(addresses) + "\nkivoCreateFeishuApp(" + JsonDump(name) + "," +
                             JsonDump(mode) + "," + JsonDump(id) + ",{pollPauseMs: 1})";
    return browser_->client().Evaluate(expression);
  }

  json BodyOf(const std::string& path) {
    for (const auto& r : console_.ConsoleCalls()) {
      if (r.Path == path) return json::parse(r.Body, nullptr, false);
    }
    ADD_FAILURE() << "no call to " << path;
    return json();
  }

  static TestChromium* browser_;
  DevConsoleStandIn console_;
};

TestChromium* ConsoleScriptTest::browser_ = nullptr;

// Objects compared without regard to key order.
json Plain(const Json& j) { return json::parse(j.dump()); }

std::vector<json> Rows(int n, int from = 0) {
  std::vector<json> rows;
  for (int i = from; i < from + n; ++i) rows.push_back({{"clientId", "cli_a" + std::to_string(i)}, {"name", "App " + std::to_string(i)}});
  return rows;
}

TEST_F(ConsoleScriptTest, ListPagesThroughTheApps) {
  struct Case {
    std::string name;
    std::vector<json> rows;
    bool withholdTotal;
    size_t calls;    // list requests made
    int listed;      // -1: the listing fails
  };
  const std::vector<Case> cases = {
      {"no apps", {}, false, 1, 0},
      {"one short page", Rows(3), false, 1, 3},
      {"exactly 500, total reached", Rows(500), false, 5, 500},
      {"exactly 100 without a total reads the next page", Rows(100), true, 2, 100},
      {"more than 500", Rows(501), false, 5, -1},
  };
  for (const auto& c : cases) {
    console_.Server().ClearRequests();
    console_.SetApps(c.rows, c.withholdTotal);
    auto got = Run("", "list", "");
    EXPECT_EQ(console_.ConsoleCalls().size(), c.calls) << c.name;
    if (c.listed < 0) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), "应用数量超过 500，请使用手动填写接入") << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ((*got)["apps"].size(), static_cast<size_t>(c.listed)) << c.name;
  }
  auto calls = console_.ConsoleCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(json::parse(calls.back().Body), json::parse(R"({"Count":100,"Cursor":400,"QueryFilter":{}})"));
  EXPECT_EQ(calls.back().Header("x-csrf-token"), "csrf-stand-in");
  EXPECT_EQ(calls.back().Header("Content-Type"), "application/json");
}

TEST_F(ConsoleScriptTest, ListKeyFallbacksAndInvalidIDs) {
  console_.SetApps({
      {{"client_id", "cli_b1"}, {"appName", "Second key"}},
      {{"appId", "cli_b2"}},
      {{"app_id", "cli_b3"}, {"app_name", "Third"}},
      {{"appID", "not-an-id"}, {"name", "Dropped"}},
      {{"name", "No id"}},
      {{"clientId", "cli_with-dash"}, {"name", "Dropped too"}},
  });
  auto got = Run("", "list", "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, json::parse(R"({"apps":[{"app_id":"cli_b1","name":"Second key"},{"app_id":"cli_b2","name":"cli_b2"},
    {"app_id":"cli_b3","name":"Third"}]})"));
}

TEST_F(ConsoleScriptTest, ConnectOutcomes) {
  console_.SetReleased({"cli_live1"});
  struct Case {
    std::string id;
    std::vector<std::string> paths;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"cli_live1", {"/developers/v1/app_version/list/cli_live1", "/developers/v1/secret/cli_live1"}, ""},
      {"cli_draft1", {"/developers/v1/app_version/list/cli_draft1"}, "该应用尚未上线，请先在应用后台确认发布状态"},
      {"bad id", {}, "无效的 App ID"},
  };
  for (const auto& c : cases) {
    console_.Server().ClearRequests();
    auto got = Run("Kivo", "connect", c.id);
    EXPECT_EQ(console_.ConsoleCallPaths(), c.paths) << c.id;
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.id;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Plain(*got), json({{"app_id", c.id}, {"app_secret", "secret-" + c.id}, {"app_name", "Kivo"},
                          {"owner_email", "owner@example.com"}}));
  }
  auto other = Run("Kivo", "delete", "");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "不支持的应用操作");
}

TEST_F(ConsoleScriptTest, CreateConfiguresPublishesAndReadsTheSecret) {
  auto got = Run("Kivo 助理", "create", "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Plain(*got), json({{"app_id", "cli_newapp01"}, {"app_secret", "secret-cli_newapp01"}, {"app_name", "Kivo 助理"},
                        {"owner_email", "owner@example.com"}}));
  const std::string id = "cli_newapp01";
  EXPECT_EQ(console_.ConsoleCallPaths(), (std::vector<std::string>{
      "/developers/v1/app/upload/image", "/developers/v1/manifest/upsert_by_template",
      "/developers/v1/scope/all/" + id, "/developers/v1/scope/update/" + id, "/developers/v1/privilege/all/" + id,
      "/developers/v1/privilege/update/" + id, "/developers/v1/robot/switch/" + id,
      "/developers/v1/event/switch/" + id, "/developers/v1/event/update/" + id,
      "/developers/v1/callback/switch/" + id, "/developers/v1/callback/update/" + id, "/developers/v1/event/" + id,
      "/developers/v1/callback/" + id, "/developers/v1/app_version/create/" + id,
      "/developers/v1/publish/commit/" + id + "/ver-1", "/developers/v1/app_version/list/" + id,
      "/developers/v1/secret/" + id}));

  auto calls = console_.ConsoleCalls();
  ASSERT_FALSE(calls.empty());
  // The icon goes as multipart form data with the browser's own boundary.
  EXPECT_EQ(calls[0].Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u) << calls[0].Header("Content-Type");
  for (const char* part : {"name=\"file\"; filename=\"kivo.png\"", "name=\"uploadType\"\r\n\r\n4",
                           "name=\"isIsv\"\r\n\r\nfalse", "name=\"scale\"\r\n\r\n{\"width\":512,\"height\":512}", "\x89PNG"}) {
    EXPECT_NE(calls[0].Body.find(part), std::string::npos) << part;
  }
  for (const auto& c : calls) EXPECT_EQ(c.Header("x-csrf-token"), "csrf-stand-in") << c.Path;

  json manifest = BodyOf("/developers/v1/manifest/upsert_by_template");
  EXPECT_EQ(manifest["appManifestTemplateID"], "developer_console");
  EXPECT_EQ(manifest["createAppUserCustomField"], json::parse(R"({"i18n":{"zh_cn":{"name":"Kivo 助理","description":"Kivo AI 助理"}},
    "avatar":"https://icons.example/kivo.png","primaryLang":"zh_cn"})"));
  EXPECT_EQ(manifest["cid"].get<std::string>().size(), 36u);
  EXPECT_EQ(manifest["HTTPHead"], json::object());

  json scopes = BodyOf("/developers/v1/scope/update/" + id);
  json wantIDs = json::array();
  for (int i = 0; i < 14; ++i) wantIDs.push_back(std::to_string(1000 + i));
  EXPECT_EQ(scopes, json({{"clientId", id}, {"appScopeIDs", wantIDs}, {"userScopeIDs", json::array()},
                          {"scopeIds", json::array()}, {"operation", "add"}, {"isDeveloperPanel", true}}));

  // Only the required range not yet narrowed is sent, limited to the app's availability.
  json privileges = BodyOf("/developers/v1/privilege/update/" + id);
  ASSERT_EQ(privileges["privileges"].size(), 1u);
  EXPECT_EQ(privileges["clientId"], id);
  json content = json::parse(privileges["privileges"][0]["content"].get<std::string>());
  EXPECT_EQ(content, json::parse(R"({"biz_id":"contact_range","mode":"part","resource":"user",
    "filters":[{"field":"f_user","value":"[{\"mode\":\"availability_of_app\",\"members\":[],\"departments\":[],\"groups\":[]}]","operator":"in"}],
    "expression":"1"})"));

  EXPECT_EQ(BodyOf("/developers/v1/robot/switch/" + id), json({{"clientId", id}, {"enable", true}}));
  EXPECT_EQ(BodyOf("/developers/v1/event/update/" + id),
            json::parse(R"({"clientId":"cli_newapp01","eventMode":4,"operation":"add","events":[],
      "appEvents":["im.message.receive_v1","im.chat.member.bot.added_v1","im.message.reaction.created_v1","im.message.reaction.deleted_v1"],
      "userEvents":[]})"));
  EXPECT_EQ(BodyOf("/developers/v1/callback/update/" + id),
            json::parse(R"({"clientId":"cli_newapp01","callbackMode":4,"operation":"add","callbacks":["card.action.trigger"]})"));
  EXPECT_EQ(BodyOf("/developers/v1/event/" + id), json({{"needEventDetail", true}}));
  json version = BodyOf("/developers/v1/app_version/create/" + id);
  EXPECT_EQ(version["visibleSuggest"], json::parse(R"({"departments":[],"members":["ou_owner"],"groups":[],"isAll":0})"));
  EXPECT_EQ(version["changeLog"], "Kivo initial release");
  EXPECT_EQ(version["appVersion"], "1.0.0");
  EXPECT_EQ(BodyOf("/developers/v1/publish/commit/" + id + "/ver-1"), json({{"clientId", id}}));
}

TEST_F(ConsoleScriptTest, CreateFailuresNameTheCreatedApp) {
  json narrowed = json::array({DevConsoleStandIn::DefaultPrivileges()[1]});
  json userOnly = DevConsoleStandIn::DefaultScopeCatalogue();
  userOnly["groups"][0]["tenantScopes"].erase(userOnly["groups"][0]["tenantScopes"].size() - 1);
  struct Case {
    std::string name;
    std::vector<int> statuses;
    json scopes, privileges;
    std::string error;
    size_t versionReads;
  };
  const std::string pre = "应用 cli_newapp01 已创建；", post = "。请在应用后台处理，勿重复新建。";
  const std::vector<Case> cases = {
      {"waiting for approval after ten polls", {1}, nullptr, nullptr, pre + "发布已提交，正在等待企业审批" + post, 10},
      {"status unknown after ten polls", {0}, nullptr, nullptr,
       pre + "发布已提交，但暂未确认上线状态，请在应用后台查看" + post, 10},
      {"released on the third poll", {1, 1, 2}, nullptr, nullptr, "", 3},
      {"scope only under a user key", {2}, userOnly, nullptr, pre + "权限目录中缺少：contact:user.id:readonly" + post, 0},
      {"nothing to narrow, no update", {2}, nullptr, narrowed, "", 1},
  };
  for (const auto& c : cases) {
    console_.Server().ClearRequests();
    console_.SetPublishStatuses(c.statuses);
    console_.SetScopeCatalogue(c.scopes.is_null() ? DevConsoleStandIn::DefaultScopeCatalogue() : c.scopes);
    console_.SetPrivileges(c.privileges.is_null() ? DevConsoleStandIn::DefaultPrivileges() : c.privileges);
    auto got = Run("Kivo", "create", "");
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
    auto paths = console_.ConsoleCallPaths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/developers/v1/app_version/list/cli_newapp01"),
              static_cast<long>(c.versionReads)) << c.name;
    if (!c.privileges.is_null()) {
      EXPECT_EQ(std::count(paths.begin(), paths.end(), "/developers/v1/privilege/update/cli_newapp01"), 0) << c.name;
    }
  }
}

TEST_F(ConsoleScriptTest, RequestFailuresAndMissingLogin) {
  struct Case {
    std::string name;
    std::string route;
    fakes::FakeReply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http error", "POST /developers/v1/app/list", fakes::FakeReply(502, "bad"),
       "开放平台请求失败：/developers/v1/app/list（HTTP 502，结果可能未知，请勿重复创建）"},
      {"code not zero", "POST /developers/v1/app/list", fakes::FakeReply(200, R"({"code":99,"msg":"no"})"),
       "开放平台请求失败：/developers/v1/app/list（code 99）"},
  };
  for (const auto& c : cases) {
    console_.Server().Script(c.route, {c.reply});
    auto got = Run("", "list", "");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  console_.Server().Script("POST /developers/v1/manifest/upsert_by_template",
                           {fakes::FakeReply(200, R"({"code":0,"data":{"ClientID":"nope"}})")});
  auto noID = Run("Kivo", "create", "");
  ASSERT_FALSE(noID.ok());
  EXPECT_EQ(noID.error().message(), "创建结果未返回 App ID，请在应用后台确认结果，不要重复创建");

  // Logged out, the login page stays where it is: logged in, it would move
  // on to the console while the script runs.
  console_.SetLoggedIn(false);
  ASSERT_TRUE(browser_->Navigate(console_.LoginURL()).ok());
  console_.Server().ClearRequests();
  auto loggedOut = Run("", "list", "");
  ASSERT_FALSE(loggedOut.ok());
  EXPECT_EQ(loggedOut.error().message(), "请先完成飞书开放平台登录");
  EXPECT_TRUE(console_.ConsoleCalls().empty());
}

}  // namespace
}  // namespace kivo::app::testing
