// The configuration route of the front over a real listener, with the in-memory
// settings service standing in for the application's.

#include <gtest/gtest.h>

#include "common/json.h"
#include "httpapi/config_service.h"
#include "test_front.h"

namespace kivo::httpapi::testing {
namespace {

// Drives the /api/config route through a running TestFront and checks both the answer and what the
// in-memory settings service holds afterwards. The helpers build one request each; a test seeds
// the service with PutConfig, sends a GET or PATCH with the front's cookie, then compares the JSON
// answer or reads the record back with GetRuntimeConfig. An empty cookie string stands for a
// caller who has not signed in. The cases cover the gate and method checks, key order and omitted
// keys, hiding of the secret, decoding of partial records, and the exact error texts.
ClientResponse Patch(TestFront& front, const std::string& body, const std::string& cookie) {
  ClientRequest r;
  r.method = "PATCH";
  r.target = "/api/config";
  r.body = body;
  r.headers.emplace_back("Content-Type", "application/json");
  return front.Send(std::move(r), cookie);
}

// Sends neither a body nor a content type, so the table that uses it tests only the gate and the
// method check, not the decoding of a record.
ClientResponse Method(TestFront& front, const std::string& method, const std::string& cookie) {
  ClientRequest r;
  r.method = method;
  r.target = "/api/config";
  return front.Send(std::move(r), cookie);
}

// Returns a value, so it cannot use gtest's fatal ASSERT macros. A body that does not parse is
// recorded as a failure and comes back as a null Json, and the calling test runs on.
Json BodyJson(const ClientResponse& res) {
  auto j = JsonParse(res.body);
  EXPECT_TRUE(j.ok()) << res.body;
  return j.ok() ? *j : Json();
}

// Each field set here has a check that depends on it, either in the GET test or as the marker
// cli_123 that shows a refused PATCH left the store alone. Fields not set keep their defaults,
// which the GET test uses to see how empty values are written.
RuntimeConfig Sample() {
  RuntimeConfig c;
  c.DashboardURL = "http://dev.example:8080";
  c.DetectedDashboardURL = "http://10.0.0.5:8080";
  c.LarkAppID = "cli_123";
  c.LarkAppSecret = "very-secret";
  c.FastWaitingTransitionMs = 5000;
  // The first rule has only a title and a pattern, the second has an empty title and everything
  // else filled. Together they show which members are written when empty and which are left out.
  c.LarkNotifyDropLineRules = {{"空行", "^\\s*$", "", "", {}}, {"", "^x", "block_head", "drop_block", {2}}};
  c.SessionStartPresets["1"] = {{"cd /srv", "make <all>"}};
  c.Agents = {{"codex", "Codex", "codex", "codex"}};
  c.DefaultAgentID = "codex";
  c.WorkspaceOptions = {{"src", "/srv", false}};
  return c;
}

TEST(ConfigRouteTest, AccessAndMethods) {
  struct Case {
    const char* name;
    bool with_settings;
    bool with_cookie;
    std::string method;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      // A front without a settings service has no password either, so its gate
      // refuses every protected path before the route is reached.
      {"no service, GET", false, false, "GET", 401, "{\"error\":\"请先输入访问密码\"}\n"},
      {"no service, PATCH", false, false, "PATCH", 401, "{\"error\":\"请先输入访问密码\"}\n"},
      {"no cookie, GET", true, false, "GET", 401, "{\"error\":\"请先输入访问密码\"}\n"},
      {"no cookie, POST", true, false, "POST", 401, "{\"error\":\"请先输入访问密码\"}\n"},
      {"POST", true, true, "POST", 405, ""},
      {"PUT", true, true, "PUT", 405, ""},
      {"DELETE", true, true, "DELETE", 405, ""},
  };
  // Each case builds its own front, because the presence of a settings service is fixed by the
  // options at construction.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontOptions options;
    if (!c.with_settings) options.WithoutSettings();
    TestFront front(options);
    // Cookie() is called only for cases that sign in, so the cases without a settings service do
    // not ask the front for one.
    ClientResponse res = Method(front, c.method, c.with_cookie ? front.Cookie() : "");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(ConfigRouteTest, GetAnswersTheRecordInItsKeyOrderWithoutTheSecret) {
  TestFront front;
  front.settings().PutConfig(Sample());
  ClientResponse res = front.Get("/api/config", front.Cookie());
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  ASSERT_EQ(res.body.back(), '\n');
  // Searches the raw text and not one key, so the secret would be caught wherever in the answer it
  // turned up.
  EXPECT_EQ(res.body.find("very-secret"), std::string::npos);
  EXPECT_NE(res.body.find("make \\u003call\\u003e"), std::string::npos);

  Json j = BodyJson(res);
  std::vector<std::string> keys;
  // The expected list is not alphabetical, so this comparison also relies on Json keeping the keys
  // in the order they were read. A Json type that sorts its keys would fail here even with a
  // correct answer.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "dashboard_url", "detected_dashboard_url", "auto_start_enabled", "lark_app_id",
                      "lark_app_secret", "lark_app_secret_set", "lark_notify_receive_id",
                      "lark_mention_enabled", "lark_default_session_name", "lark_session_chat_prefix",
                      "lark_ignore_message_prefix", "lark_auto_summary_prompt",
                      "fast_waiting_transition_ms", "conservative_waiting_transition_ms",
                      "lark_auto_refresh_interval_ms", "headless_snapshot_timeout_ms",
                      "lark_notify_max_lines", "lark_notify_fallback_tail_lines",
                      "lark_notify_merge_wrapped_lines", "lark_notify_drop_line_patterns",
                      "session_pre_start_command", "session_start_presets", "session_name_presets",
                      "lark_custom_shortcuts", "onboarding_completed", "agents", "default_agent_id",
                      "available_agents", "agent_name", "agent_kind", "agent_command",
                      "default_workspace_dir", "workspace_options"}));
  // The secret's key stays in the answer with an empty value, and the separate flag tells the
  // client that one is stored.
  EXPECT_EQ(j["lark_app_secret"], "");
  EXPECT_EQ(j["lark_app_secret_set"], true);
  // Empty kind, action and groups are left out, while an empty title is still written, as the
  // second rule shows.
  EXPECT_EQ(j["lark_notify_drop_line_patterns"][0], Json::parse(R"({"title":"空行","pattern":"^\\s*$"})"));
  EXPECT_EQ(j["lark_notify_drop_line_patterns"][1],
            Json::parse(R"({"title":"","pattern":"^x","kind":"block_head","action":"drop_block","groups":[2]})"));
  // Two unset lists are written differently: the shortcuts as null, the available agents as an
  // empty array. Clients see the difference, so a change to either one breaks this contract.
  EXPECT_EQ(j["lark_custom_shortcuts"], nullptr);
  EXPECT_EQ(j["available_agents"], Json::array());
  // The option was stored with its default flag false, and a false flag is not written at all.
  EXPECT_EQ(j["workspace_options"], Json::parse(R"([{"label":"src","value":"/srv"}])"));

  // A record with nothing set shows the other side: the secret flag turns false, the detected
  // address disappears as a key, and the drop rules are still an array.
  RuntimeConfig none;
  front.settings().PutConfig(none);
  Json empty = BodyJson(front.Get("/api/config", front.Cookie()));
  EXPECT_EQ(empty["lark_app_secret_set"], false);
  EXPECT_FALSE(empty.contains("detected_dashboard_url"));
  EXPECT_EQ(empty["lark_notify_drop_line_patterns"], Json::array());
}

TEST(ConfigRouteTest, PatchDecodesTheWholeRecordAndAnswersWhatTheServiceReturns) {
  TestFront front;
  // Mixes the accepted shapes in one body: a drop rule as a bare string or as an object, null in
  // place of a preset and of an agent, an unknown key, and text after the closing brace. None of
  // these may turn the answer into a 400.
  const std::string body = R"({
    "dashboard_url": "http://x:1",
    "fast_waiting_transition_ms": 1500,
    "lark_app_secret": "typed-in",
    "lark_notify_drop_line_patterns": ["^plain$", {"title": "t", "pattern": "^p", "kind": "line_group", "groups": [1, 2]}],
    "session_name_presets": {"nightly": {"commands": ["make"]}, "empty": null},
    "agents": [{"id": "codex", "name": "Codex", "kind": "codex", "command": "codex"}, null],
    "workspace_options": [{"label": "a", "value": "/a", "default": true}],
    "unknown_key": {"anything": [1, 2, 3]},
    "detected_dashboard_url": "ignored by the service"
  } trailing text after the value is not read)";
  ClientResponse res = Patch(front, body, front.Cookie());
  ASSERT_EQ(res.status, 200) << res.body;

  RuntimeConfig got = front.settings().GetRuntimeConfig();
  EXPECT_EQ(got.DashboardURL, "http://x:1");
  EXPECT_EQ(got.FastWaitingTransitionMs, 1500);
  EXPECT_EQ(got.LarkAppSecret, "typed-in");
  EXPECT_EQ(got.ConservativeWaitingTransitionMs, 0);  // left out: empty
  ASSERT_EQ(got.LarkNotifyDropLineRules.size(), 2u);
  // A bare string is shorthand for a rule that has only a pattern, so its title stays empty.
  EXPECT_EQ(got.LarkNotifyDropLineRules[0].Pattern, "^plain$");
  EXPECT_EQ(got.LarkNotifyDropLineRules[0].Title, "");
  EXPECT_EQ(got.LarkNotifyDropLineRules[1].Groups, (std::vector<int64_t>{1, 2}));
  // The size has to be checked before the lookups below, since indexing the map with a missing
  // name would add an empty entry and hide that it was lost.
  ASSERT_EQ(got.SessionNamePresets.size(), 2u);
  EXPECT_EQ(got.SessionNamePresets["nightly"].Commands, std::vector<std::string>{"make"});
  EXPECT_TRUE(got.SessionNamePresets["empty"].Commands.empty());
  ASSERT_EQ(got.Agents.size(), 2u);
  // A null element is kept as an empty agent, not skipped, so the list has two entries and later
  // positions would not shift.
  EXPECT_EQ(got.Agents[1].ID, "");
  ASSERT_EQ(got.WorkspaceOptions.size(), 1u);
  EXPECT_TRUE(got.WorkspaceOptions[0].Default);

  Json answer = BodyJson(res);
  // The secret that was just sent is hidden in the PATCH answer too, in the same way as in a GET.
  EXPECT_EQ(answer["lark_app_secret"], "");
  EXPECT_EQ(answer["lark_app_secret_set"], true);
  EXPECT_EQ(answer["fast_waiting_transition_ms"], 1500);
}

TEST(ConfigRouteTest, AnEmptyDropRuleListIsAnsweredAsAnEmptyListNeverNull) {
  // An empty list, an explicit null and a missing key must all end as the same empty list, both in
  // the PATCH answer and in a later GET.
  for (const char* body : {R"({"lark_notify_drop_line_patterns": []})",
                           R"({"lark_notify_drop_line_patterns": null})", "{}"}) {
    SCOPED_TRACE(body);
    TestFront front;
    ClientResponse res = Patch(front, body, front.Cookie());
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(front.settings().GetRuntimeConfig().LarkNotifyDropLineRules.empty());
    EXPECT_EQ(BodyJson(res)["lark_notify_drop_line_patterns"], Json::array());
    EXPECT_EQ(BodyJson(front.Get("/api/config", front.Cookie()))["lark_notify_drop_line_patterns"], Json::array());
  }
}

TEST(ConfigRouteTest, PatchBodiesThatAreNotTheRecordAnswer400) {
  struct Case {
    const char* body;
    std::string error;
  };
  // The messages carry the path to the value that failed: list positions in brackets, as in
  // agents[0].id, and map keys after a dot, as in session_start_presets.1.commands[0]. The number
  // 9223372036854775808 is 2^63, one more than an int64 can hold, and it is refused like the
  // fraction 2.5 instead of being wrapped or rounded.
  const std::vector<Case> cases = {
      {"", "EOF"},
      {"{\"dashboard_url\": ", "unexpected EOF"},
      {"[1, 2]", "json: cannot unmarshal array into an object"},
      {R"({"fast_waiting_transition_ms": "5000"})",
       "json: cannot unmarshal string into field fast_waiting_transition_ms of type int64"},
      {R"({"lark_notify_max_lines": 2.5})",
       "json: cannot unmarshal number into field lark_notify_max_lines of type int64"},
      {R"({"lark_notify_max_lines": 9223372036854775808})",
       "json: cannot unmarshal number into field lark_notify_max_lines of type int64"},
      {R"({"auto_start_enabled": "yes"})",
       "json: cannot unmarshal string into field auto_start_enabled of type bool"},
      {R"({"agents": {"id": "codex"}})", "json: cannot unmarshal object into field agents of type array"},
      {R"({"agents": [{"id": 7}]})", "json: cannot unmarshal number into field agents[0].id of type string"},
      {R"({"lark_notify_drop_line_patterns": [3]})",
       "json: cannot unmarshal number into field lark_notify_drop_line_patterns[0] of type object"},
      {R"({"session_start_presets": {"1": {"commands": [true]}}})",
       "json: cannot unmarshal boolean into field session_start_presets.1.commands[0] of type string"},
  };
  TestFront front;
  front.settings().PutConfig(Sample());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ClientResponse res = Patch(front, c.body, front.Cookie());
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(BodyJson(res)["error"], c.error);
  }
  EXPECT_EQ(front.settings().GetRuntimeConfig().LarkAppID, "cli_123");  // nothing reached the service

  // Only the start of this message is fixed, because what follows the prefix is left open here.
  // Calling rfind with position 0 tests for a prefix without searching the rest.
  ClientResponse garbage = Patch(front, "{nope}", front.Cookie());
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(BodyJson(garbage)["error"].get<std::string>().rfind("invalid JSON: ", 0), 0u);
}

TEST(ConfigRouteTest, TheServicesRefusalIsA400WithItsText) {
  TestFront front;
  front.settings().PutConfig(Sample());
  // The refusal is set up before the request is sent. The body {} decodes without error, as the
  // empty-list test shows, so this 400 comes from the service and not from the decoder.
  front.settings().FailNextUpdate(Error::New("numeric settings must be greater than zero"));
  ClientResponse res = Patch(front, "{}", front.Cookie());
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"numeric settings must be greater than zero\"}\n");
  EXPECT_EQ(front.settings().GetRuntimeConfig().LarkAppID, "cli_123");
}

}  // namespace
}  // namespace kivo::httpapi::testing
