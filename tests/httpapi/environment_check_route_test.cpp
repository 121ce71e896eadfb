// The environment check route over a real listener: which settings reach the
// checker, and the answers around it.

#include <gtest/gtest.h>

#include <mutex>

#include "common/json.h"
#include "httpapi/environment_check.h"
#include "test_front.h"

namespace kivo::httpapi::testing {
namespace {

// Sends requests to /api/environment-check and checks which settings and data directory the route
// hands to its checker. The fake checker records its arguments and returns a fixed result, so a
// test installs it with SetEnvironmentChecker, posts with or without a form, then reads the
// recorded lists. Check runs on the server's side, so it fills the lists under a mutex; the tests
// read them without it, once the answer has arrived. A form stands in for the stored settings
// during one check, with a special rule for the secret.
class RecordingChecker : public EnvironmentChecker {
 public:
  EnvironmentCheckResult Check(const Context&, const RuntimeConfig& cfg, const std::string& dataDir) override {
    std::lock_guard lk(mu_);
    seen_.push_back(cfg);
    dirs_.push_back(dataDir);
    EnvironmentCheckResult r;
    r.OK = true;
    // The second step repeats the secret the checker was given, which puts it on the path to the
    // client; the first test expects that message to be empty.
    r.Steps = {{"service", "Kivo 服务", "ok", "服务运行正常"}, {"feishu_app", "飞书应用", "warning", cfg.LarkAppSecret}};
    r.Checked = "2026-01-02T03:04:05Z";
    return r;
  }
  std::vector<RuntimeConfig> seen_;
  std::vector<std::string> dirs_;
  std::mutex mu_;
};

// A missing body is different from an empty string: with nullopt the request has no content type
// either, and the route then checks the stored settings.
ClientResponse Check(TestFront& front, const std::string& method, std::optional<std::string> body, bool signedIn = true) {
  ClientRequest r;
  r.method = method;
  r.target = "/api/environment-check";
  if (body) {
    r.body = *body;
    r.headers.emplace_back("Content-Type", "application/json");
  }
  return front.Send(std::move(r), signedIn ? front.Cookie() : "");
}

TEST(EnvironmentCheckRouteTest, AnswersAroundTheCheck) {
  TestFront front;
  // Has to run before a checker is installed, since the 503 depends on there being none.
  auto res = Check(front, "POST", std::nullopt);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"error\":\"环境检测暂不可用\"}\n");
  auto checker = std::make_shared<RecordingChecker>();
  front.server().SetEnvironmentChecker(checker);
  EXPECT_EQ(Check(front, "GET", std::nullopt).status, 405);
  EXPECT_EQ(Check(front, "GET", std::nullopt).body, "");
  EXPECT_EQ(Check(front, "POST", std::nullopt, false).status, 401);
  EXPECT_EQ(Check(front, "POST", std::string("{")).status, 400);
  // The JSON is well formed, so the 400 comes from the 70000-character value and not from a syntax
  // error.
  auto big = Check(front, "POST", "{\"dashboard_url\":\"" + std::string(70000, 'a') + "\"}");
  EXPECT_EQ(big.status, 400);
  // None of the refused requests may reach the checker. This also makes the single recorded
  // directory below belong to the one successful POST.
  EXPECT_TRUE(checker->seen_.empty());

  auto ok = Check(front, "POST", std::nullopt);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(JsonParse(ok.body).value(), Json::parse(R"({"ok":true,"steps":[{"id":"service","name":"Kivo 服务","status":"ok","message":"服务运行正常"},
    {"id":"feishu_app","name":"飞书应用","status":"warning","message":""}],"checked_at":"2026-01-02T03:04:05Z"})"));
  ASSERT_EQ(checker->dirs_.size(), 1u);
  EXPECT_EQ(checker->dirs_[0], "/tmp/kivo-test-uploads");
}

TEST(EnvironmentCheckRouteTest, SettingsChecked) {
  struct Case {
    std::string name;
    std::optional<std::string> body;
    std::string appID, secret, command;
  };
  // The form is taken whole, so in the second case the missing agent_command becomes empty and
  // does not fall back to the stored codex. The secret is the exception: it is filled in from the
  // store when the form's app id equals the stored one. With cli_new it stays empty, so one app's
  // secret is not tried with another app.
  const std::vector<Case> cases = {
      {"stored settings without a body", std::nullopt, "cli_stored", "stored-secret", "codex"},
      {"the form replaces them whole", R"({"lark_app_id":"cli_other","lark_app_secret":"typed"})", "cli_other", "typed", ""},
      {"a form without the secret keeps the stored one for the same app",
       R"({"lark_app_id":"cli_stored","lark_app_secret":"","agent_command":"claude"})", "cli_stored", "stored-secret", "claude"},
      {"another app without a secret has none", R"({"lark_app_id":"cli_new"})", "cli_new", "", ""},
  };
  for (const auto& c : cases) {
    // A new front and a new checker for each case keep the recorded list at exactly one entry, the
    // one belonging to this case.
    TestFront front;
    RuntimeConfig stored;
    stored.LarkAppID = "cli_stored";
    stored.LarkAppSecret = "stored-secret";
    stored.AgentCommand = "codex";
    front.settings().PutConfig(stored);
    auto checker = std::make_shared<RecordingChecker>();
    front.server().SetEnvironmentChecker(checker);
    auto res = Check(front, "POST", c.body);
    ASSERT_EQ(res.status, 200) << c.name << res.body;
    ASSERT_EQ(checker->seen_.size(), 1u);
    EXPECT_EQ(checker->seen_[0].LarkAppID, c.appID) << c.name;
    EXPECT_EQ(checker->seen_[0].LarkAppSecret, c.secret) << c.name;
    EXPECT_EQ(checker->seen_[0].AgentCommand, c.command) << c.name;
    // The check never changes what is stored.
    EXPECT_EQ(front.settings().GetRuntimeConfig().LarkAppSecret, "stored-secret") << c.name;
  }
}

}  // namespace
}  // namespace kivo::httpapi::testing
