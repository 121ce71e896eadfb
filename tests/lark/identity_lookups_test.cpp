// The owner and app-name lookups against the fake open platform: every
// reply shape the lookups judge, as a table.

#include "lark/identity_lookups.h"

#include <gtest/gtest.h>

#include "fakes/lark/fake_lark_platform.h"

namespace kivo::lark {
namespace {

using fakes::FakeReply;

// Routes are keyed by method and path, both for scripting a reply and for filtering the recorded
// requests. The :user_id part stands for whatever id the request carries.
const std::string kBatch = "POST /open-apis/contact/v3/users/batch_get_id";
const std::string kUser = "GET /open-apis/contact/v3/users/:user_id";
const std::string kToken = "POST /open-apis/auth/v3/tenant_access_token/internal";
const std::string kInfo = "GET /open-apis/bot/v3/info";

// The data is pasted in as raw JSON text, so it must already be valid JSON.
std::string Ok(const std::string& data) { return R"({"code":0,"msg":"ok","data":)" + data + "}"; }

// A lookup asks for a token, then the id for the e-mail, then that user, and stops at the first
// failure. The request count therefore shows how far it came: 0 for a blank e-mail, 1 for a bad
// token answer, 2 for a bad batch reply, 3 once the user was asked for.
TEST(ResolveLarkOwner, RepliesOfEachStepDecideTheOwnerOrTheError) {
  struct Case {
    std::string what;
    std::string email;
    // Only the replies that matter to the row. The "found" row scripts the batch route alone and
    // still expects three requests to succeed, so the fake answers the token and user routes by
    // itself.
    std::vector<std::pair<std::string, FakeReply>> script;
    std::string want_id;
    // Empty means the lookup must succeed. A failed reply shows its HTTP status and code; a
    // missing code is an error too, printed as code 0, and so is HTTP 400 with code 0.
    std::string want_error;
    size_t requests;
  } cases[] = {
      {"found", "dev@example.com", {{kBatch, {200, Ok(R"({"user_list":[{"user_id":"ou_dev"}]})")}}}, "ou_dev", "", 3},
      {"blank e-mail", "  ", {}, "", "开放平台未返回登录人的邮箱", 0},
      {"two entries", "d@x", {{kBatch, {200, Ok(R"({"user_list":[{"user_id":"ou_a"},{"user_id":"ou_b"}]})")}}}, "",
       "无法解析此应用下的开发者 open_id", 2},
      {"no entry", "d@x", {{kBatch, {200, Ok(R"({"user_list":[]})")}}}, "", "无法解析此应用下的开发者 open_id", 2},
      {"empty id", "d@x", {{kBatch, {200, Ok(R"({"user_list":[{"user_id":""}]})")}}}, "",
       "无法解析此应用下的开发者 open_id", 2},
      {"not an open id", "d@x", {{kBatch, {200, Ok(R"({"user_list":[{"user_id":"u_1"}]})")}}}, "",
       "无法解析此应用下的开发者 open_id", 2},
      {"no permission", "d@x",
       {{kBatch, {200, Ok(R"({"user_list":[{"user_id":"ou_dev"}]})")}},
        {kUser, {200, R"({"code":41050,"msg":"no permission"})"}}},
       "", "用户基本信息权限验证失败：飞书接口验证失败（HTTP 200, code 41050）", 3},
      {"bad token answer", "d@x", {{kToken, {200, R"({"code":10003,"msg":"invalid app"})"}}}, "",
       "飞书接口验证失败（HTTP 200, code 10003）", 1},
      {"token missing", "d@x", {{kToken, {200, R"({"code":0,"msg":"ok"})"}}}, "", "未返回访问令牌", 1},
      {"html page", "d@x", {{kBatch, {502, "<html>bad gateway</html>"}}}, "", "飞书返回无效响应", 2},
      {"no code", "d@x", {{kBatch, {200, R"({"msg":"ok"})"}}}, "", "飞书接口验证失败（HTTP 200, code 0）", 2},
      {"status 400 code 0", "d@x", {{kBatch, {400, R"({"code":0})"}}}, "", "飞书接口验证失败（HTTP 400, code 0）", 2},
  };
  for (const Case& c : cases) {
    // A new fake for each row, so neither scripted replies nor counted requests carry over.
    fakes::FakeLarkPlatform fake;
    for (const auto& [route, reply] : c.script) fake.Script(route, {reply});
    auto got = ResolveLarkOwner(Context::Background(), fake.BaseURL(), "cli_app", "secret", c.email);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, c.want_id) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().message(), c.want_error) << c.what;
    }
    // Checked for success and failure alike, so a lookup that goes on after an error is caught
    // even when its message is right.
    EXPECT_EQ(fake.Requests().size(), c.requests) << c.what;
  }
}

// A blank e-mail is refused, but one with blanks around it is sent exactly as given.
TEST(ResolveLarkOwner, TheRequestsCarryTheTokenTheAddressAndTheUntrimmedEmail) {
  fakes::FakeLarkPlatform fake;
  fake.Script(kBatch, {{200, Ok(R"({"user_list":[{"user_id":"ou_a b"}]})")}});
  auto owner = ResolveLarkOwner(Context::Background(), fake.BaseURL(), "cli", "s", " d@x ");
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(*owner, "ou_a b");
  auto batch = fake.Requests(kBatch);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].Body, R"({"emails":[" d@x "]})");
  EXPECT_EQ(batch[0].Query, "user_id_type=open_id");
  EXPECT_EQ(batch[0].Header("Authorization"), "Bearer " + fake.IssuedTokens().at(0));
  EXPECT_EQ(batch[0].Header("Content-Type"), "application/json");

  // Index 2 is the user request, after token and batch. The space in the id must be escaped as %20
  // in the path.
  EXPECT_EQ(fake.Requests().at(2).Target, "/open-apis/contact/v3/users/ou_a%20b?user_id_type=open_id");

  // The id is one path segment, whatever it holds.
  fake.ClearRequests();
  // An unescaped slash would split the id in two and address another path, hence %2F.
  fake.Script(kBatch, {{200, Ok(R"({"user_list":[{"user_id":"ou_x/y"}]})")}});
  ASSERT_TRUE(ResolveLarkOwner(Context::Background(), fake.BaseURL(), "cli", "s", "d@x").ok());
  auto all = fake.Requests();
  // Three requests again: the second lookup fetches its own token rather than reusing the first
  // one.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].Target, "/open-apis/contact/v3/users/ou_x%2Fy?user_id_type=open_id");
}

// A bot that is null or has no app_name is a success with an empty name, while a bot that is
// missing or not an object is an error.
TEST(LarkAppName, TheBotInformationGivesTheNameOrTheError) {
  struct Case {
    std::string what;
    std::string info;
    std::string want;
    // This decides which outcome is expected. An empty want could not, since an empty name is a
    // valid answer.
    std::string error;
  } cases[] = {
      {"named", R"({"code":0,"bot":{"app_name":"Kivo Bot"}})", "Kivo Bot", ""},
      {"null bot", R"({"code":0,"bot":null})", "", ""},
      {"no name", R"({"code":0,"bot":{}})", "", ""},
      {"missing bot", R"({"code":0,"data":{}})", "", "飞书未返回应用信息"},
      {"bot not an object", R"({"code":0,"bot":"x"})", "", "飞书未返回应用信息"},
      {"failed", R"({"code":99991663,"msg":"token invalid"})", "", "飞书接口验证失败（HTTP 200, code 99991663）"},
  };
  for (const Case& c : cases) {
    fakes::FakeLarkPlatform fake;
    fake.Script(kInfo, {{200, c.info}});
    auto got = LarkAppName(Context::Background(), fake.BaseURL(), "cli", "s");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().message(), c.error) << c.what;
    }
  }
}

TEST(LarkAppName, ACancelledContextSendsNothing) {
  fakes::FakeLarkPlatform fake;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call, so not even the token request may go out.
  cancel();
  auto got = LarkAppName(ctx, fake.BaseURL(), "cli", "s");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(Context::ErrCanceled()));
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace kivo::lark
