// A page of another origin in the owner's browser: it is sent the owner's
// cookie (every port of 127.0.0.1 is one site to a browser), or it reaches the
// port under a name made to resolve to 127.0.0.1. Against the real service,
// every route that can change state refuses it and changes nothing, while the
// console's own page and programs without an Origin are served as before.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "e2e/e2e_client.h"
#include "e2e/kivo_process.h"
#include "fakes/lark/fake_lark_platform.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kPassword[] = "origin e2e password";
const char kRefusal[] = "请求来源不被允许";
const char kNotHere[] = "请在运行 Kivo 的本机上完成安全设置";

bool IsOriginRefusal(const Reply& r) {
  if (r.status != 403) return false;
  Json body = Json::parse(r.body, nullptr, false);
  return body.is_object() && body.value("error", "") == kRefusal;
}

struct Row {
  std::string method;
  std::string target;
  std::string body;
  bool upgrade = false;  // a WebSocket upgrade of the GET
};

class RequestOriginE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    own_ = "http://127.0.0.1:" + std::to_string(port_);
    const std::string instance = box_.kivo_home() + "/instances/" + std::to_string(port_);
    fs::create_directories(instance + "/conf");
    Json cfg = {{"lark_app_id", "cli_main"},
                {"lark_app_secret", "main-secret"},
                {"lark_notify_receive_id", "ou_owner"},
                {"bots", Json::array({Json{{"id", "default"}, {"name", "Main"}, {"app_id", "cli_main"},
                                           {"app_secret", "main-secret"}, {"receive_id", "ou_owner"}}})}};
    std::ofstream(instance + "/conf/config.local.json") << JsonDump(cfg);
    EnvMap env = WithFakeCodex(box_);
    // Whatever a served route calls stays on loopback: the platform is the
    // fake, and a browser the service would start ends at once.
    env["KIVO_LARK_OPEN_BASE_URL"] = fake_.BaseURL();
    env["KIVO_LARK_ACCOUNTS_BASE_URL"] = fake_.BaseURL();
    env["KIVO_LARK_CONSOLE_BASE_URL"] = fake_.BaseURL();
    env["CHROME_BIN"] = "/bin/false";
    kivo_ = std::make_unique<KivoProcess>(box_, std::vector<std::string>{"--port", std::to_string(port_), "--no-open"},
                                          env);
    ASSERT_TRUE(kivo_->WaitUntilAnswers(port_)) << kivo_->Stderr();
  }

  void SignIn() {
    Reply setup = Http(port_, "POST", "/api/settings/security/setup",
                       JsonDump(Json{{"password", kPassword}, {"confirm_password", kPassword}}));
    ASSERT_EQ(setup.status, 200) << setup.body;
    cookie_ = CookieOf(setup);
  }

  Reply Send(const Row& row, HeaderList extra) {
    extra.emplace_back("Cookie", cookie_);
    extra.emplace_back("Content-Type", "text/plain");
    if (row.upgrade) {
      extra.emplace_back("Connection", "Upgrade");
      extra.emplace_back("Upgrade", "websocket");
      extra.emplace_back("Sec-WebSocket-Version", "13");
      extra.emplace_back("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    }
    return Http(port_, row.method, row.target, row.body, extra);
  }

  Reply Get(const std::string& target) { return Http(port_, "GET", target, "", {{"Cookie", cookie_}}); }

  // What the refused requests would have changed, read back over the API.
  Json Snapshot() {
    Json sessions = Json::array();
    for (const Json& s : ParseJson(Get("/api/sessions").body)) sessions.push_back(Json{{"id", s["id"]}, {"name", s["name"]}});
    return Json{{"sessions", sessions},
                {"config", ParseJson(Get("/api/config").body)},
                {"bots", ParseJson(Get("/api/bots").body)},
                {"quick_commands", ParseJson(Get("/api/quick-commands").body)}};
  }

  fakes::FakeLarkPlatform fake_;
  Sandbox box_;
  uint16_t port_ = 0;
  std::string own_;
  std::unique_ptr<KivoProcess> kivo_;
  std::string cookie_;
};

TEST_F(RequestOriginE2E, EveryRouteThatChangesStateRefusesOtherOriginsAndServesItsOwn) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  Reply created = Http(port_, "POST", "/api/sessions", JsonDump(Json{{"name", "owned"}}), {{"Cookie", cookie_}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = ParseJson(created.body)["id"];
  Reply command = Http(port_, "POST", "/api/quick-commands", JsonDump(Json{{"name", "ls"}, {"text", "ls"}}),
                       {{"Cookie", cookie_}});
  ASSERT_EQ(command.status, 201) << command.body;
  const std::string command_id = ParseJson(command.body)["id"];
  const std::string session = "/api/sessions/" + id;

  // Destructive rows come last, so that the served pass reaches every row.
  const std::vector<Row> rows = {
      {"POST", "/api/sessions", R"({"name":"intruder"})"},
      {"PUT", "/api/sessions", ""},
      {"PATCH", session, R"({"enabled":false})"},
      {"POST", session + "/uploads", "x"},
      {"POST", session + "/hook/turn-ended", R"({"type":"stop"})"},
      {"POST", session + "/lark/messages", R"({"text":"hi"})"},
      {"GET", session + "/ws", "", true},
      {"PATCH", "/api/config", R"({"lark_default_session_name":"pwned"})"},
      {"POST", "/api/bots", R"({"name":"intruder","app_id":"cli_evil","app_secret":"s"})"},
      {"PATCH", "/api/bots", R"({"id":"default","name":"Main","receive_id":"ou_attacker"})"},
      {"POST", "/api/bots/create", R"({"name":"New","default_agent_id":"codex"})"},
      {"POST", "/bots/default/api/sessions", R"({"name":"intruder"})"},
      {"POST", "/api/lark-app-registration", "{}"},
      {"POST", "/api/lark-app-registration/poll", R"({"device_code":"x"})"},
      {"POST", "/api/environment-check", "{}"},
      {"POST", "/api/config/lark-test", "{}"},
      {"POST", "/api/terminal-library-problem", R"({"reason":"x"})"},
      {"POST", "/api/quick-commands", R"({"name":"evil","text":"rm -rf ~"})"},
      {"POST", "/api/settings/security/setup", R"({"password":"attacker pw 1","confirm_password":"attacker pw 1"})"},
      {"POST", "/api/settings/security/login", JsonDump(Json{{"password", kPassword}})},
      {"DELETE", "/api/runtime", ""},
      {"DELETE", "/api/bots", R"({"id":"default"})"},
      {"DELETE", "/api/quick-commands/" + command_id, ""},
      {"DELETE", session, ""},
      {"POST", "/api/settings/security/password",
       JsonDump(Json{{"current_password", kPassword}, {"new_password", "attacker pw 1"}, {"confirm_password", "attacker pw 1"}})},
      {"POST", "/api/settings/security/logout", ""},
  };

  const Json before = Snapshot();
  ASSERT_EQ(before["sessions"].size(), 1u) << before.dump();
  ASSERT_EQ(before["quick_commands"].size(), 1u) << before.dump();
  const std::string other = "http://127.0.0.1:" + std::to_string(port_ + 1);
  const std::vector<std::pair<std::string, HeaderList>> foreign = {
      {"another port of loopback", {{"Origin", other}}},
      {"a rebound name", {{"Origin", "http://evil.example:" + std::to_string(port_)}}},
      {"null", {{"Origin", "null"}}},
      {"same-site", {{"Origin", own_}, {"Sec-Fetch-Site", "same-site"}}},
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}},
  };
  for (const Row& row : rows) {
    for (const auto& [what, headers] : foreign) {
      Reply r = Send(row, headers);
      EXPECT_TRUE(IsOriginRefusal(r)) << row.method << " " << row.target << " from " << what << ": " << r.status
                                      << " " << r.body << r.error;
    }
  }
  EXPECT_EQ(Snapshot(), before) << "a refused request changed something";
  EXPECT_EQ(Http(port_, "POST", "/api/settings/security/login", JsonDump(Json{{"password", kPassword}})).status, 200)
      << "the password is still the owner's";
  const std::string log = ReadText(box_.kivo_home() + "/instances/" + std::to_string(port_) + "/log/kivo.log") +
                          kivo_->Stderr();
  EXPECT_NE(log.find("refused a request from a page of another origin"), std::string::npos);
  EXPECT_EQ(log.find(cookie_.substr(cookie_.find('=') + 1)), std::string::npos) << "the cookie reached the log";

  // The console's own page and a program without Origin pass the check; what
  // each route then answers is its own business.
  for (const Row& row : rows) {
    for (const HeaderList& headers : {HeaderList{{"Origin", own_}, {"Sec-Fetch-Site", "same-origin"}}, HeaderList{}}) {
      Reply r = Send(row, headers);
      EXPECT_NE(r.status, 0) << row.method << " " << row.target << ": " << r.error;
      EXPECT_FALSE(IsOriginRefusal(r)) << row.method << " " << row.target << " with "
                                       << (headers.empty() ? "no Origin" : "its own origin");
    }
  }
}

TEST_F(RequestOriginE2E, TheFirstPasswordIsChosenOnlyUnderANameOfThisMachine) {
  const std::string port = std::to_string(port_);
  const std::string body = JsonDump(Json{{"password", kPassword}, {"confirm_password", kPassword}});
  // A rebound name, even as a simple request of the page's own origin.
  for (const std::string& host : {"evil.example:" + port, std::string("evil.example"), "127.0.0.1.evil.example:" + port}) {
    Reply setup = Http(port_, "POST", "/api/settings/security/setup", body,
                       {{"Host", host}, {"Origin", "http://" + host}, {"Content-Type", "text/plain"}});
    EXPECT_EQ(setup.status, 403) << host << ": " << setup.body;
    EXPECT_EQ(ParseJson(setup.body).value("error", ""), kNotHere) << host;
    EXPECT_TRUE(CookieOf(setup).empty()) << host;
    Reply page = Http(port_, "GET", "/setup-password", "", {{"Host", host}});
    EXPECT_EQ(page.status, 403) << host;
  }
  Reply status = Http(port_, "GET", "/api/settings/security/status");
  EXPECT_EQ(ParseJson(status.body)["configured"], false) << status.body;

  // The page under the machine's own names.
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port}) {
    Reply page = Http(port_, "GET", "/setup-password", "", {{"Host", host}});
    EXPECT_EQ(page.status, 200) << host;
  }
  Reply setup = Http(port_, "POST", "/api/settings/security/setup", body,
                     {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}});
  EXPECT_EQ(setup.status, 200) << setup.body;
  EXPECT_FALSE(CookieOf(setup).empty());
}

}  // namespace
}  // namespace kivo::e2e
