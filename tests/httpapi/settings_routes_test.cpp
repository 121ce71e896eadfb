/*
 * Drives the security settings routes (status, setup, login, logout and password change) through a
 * TestFront with settings held in memory. A test compares the exact answer and then looks at the
 * stored settings, so a refusal also has to leave them alone. Cookies tie the routes together: one
 * handed out by setup, login or a password change is given to the status route, which says whether
 * it counts as signed in. Steps within a test often build on the state left by earlier ones, so
 * their order matters.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "httpapi/settings_password.h"
#include "test_front.h"

namespace kivo::httpapi {
namespace {

using testing::ClientRequest;
using testing::ClientResponse;
using testing::CookiePair;
using testing::FrontOptions;
using testing::kTestPassword;
using testing::TestFront;

// The line break belongs to the answer: the routes end their JSON bodies with one, and the tests
// compare whole bodies.
std::string ErrorBody(const std::string& text) { return JsonDump(Json{{"error", text}}) + "\n"; }

std::string SetupBody(const std::string& password, const std::string& confirm, bool skip = false) {
  return JsonDump(Json{{"password", password}, {"confirm_password", confirm}, {"skip", skip}});
}

// The fill constructor of std::string repeats a single byte, which does not work for a Chinese
// character of three bytes.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The status route answers 200 with or without a valid cookie, so the flag in the body has to be
// read and not the status code.
bool Authenticated(TestFront& front, const std::string& cookie) {
  ClientResponse res = front.Get("/api/settings/security/status", cookie);
  return res.body.find("\"authenticated\":true") != std::string::npos;
}

// Checks the fixed parts around the token and the expiry date, which differ from one answer to the
// next. The Max-Age of 2592000 seconds is 30 days.
void ExpectSessionCookie(const ClientResponse& res) {
  const std::string header = res.Header("Set-Cookie");
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(header.rfind("kivo_settings_session=v1.", 0), 0u) << header;
  EXPECT_NE(header.find("; Path=/; Expires="), std::string::npos) << header;
  EXPECT_NE(header.find(" GMT; Max-Age=2592000; HttpOnly; SameSite=Strict"), std::string::npos)
      << header;
  EXPECT_EQ(header.find("Secure"), std::string::npos) << "plain HTTP gets no Secure flag";
  EXPECT_EQ(header.find("Domain"), std::string::npos);
}

TEST(SettingsStatus, ReportsPasswordCookieAndOnboarding) {
  // With nothing stored, the route still answers without a cookie and asks for onboarding, so a
  // new installation can find out that it needs a password.
  TestFront fresh(FrontOptions().WithoutPassword());
  ClientResponse res = fresh.Get("/api/settings/security");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            "{\"configured\":false,\"skipped\":false,\"authenticated\":false,\"risk_warning\":false,"
            "\"onboarding_required\":true}\n");
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");

  TestFront front;
  front.settings().SetOnboardingCompleted(true);
  ClientResponse signed_in = front.Get("/api/settings/security/status", front.Cookie());
  EXPECT_EQ(signed_in.body,
            "{\"configured\":true,\"skipped\":false,\"authenticated\":true,\"risk_warning\":false,"
            "\"onboarding_required\":false}\n");
  EXPECT_EQ(front.Get("/api/settings/security/").status, 200) << "the subtree's bare name is status too";

  ClientRequest post;
  post.method = "POST";
  post.target = "/api/settings/security/status";
  ClientResponse wrong = front.Send(post);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "");

  // Sent with the cookie, so the 404 is about the path and not about a missing sign-in.
  ClientResponse unknown = front.Get("/api/settings/security/nothing", front.Cookie());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
}

TEST(SettingsSetup, FirstPasswordFromThisMachine) {
  TestFront front(FrontOptions().WithoutPassword());
  // The password has 8 characters but 24 bytes. Together with the refused one of seven Chinese
  // characters (21 bytes), it shows that the minimum counts characters.
  ClientResponse res = front.Post("/api/settings/security/setup", SetupBody("八个汉字的密码呀", "八个汉字的密码呀"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"configured\":true,\"skipped\":false,\"authenticated\":true}\n");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  ExpectSessionCookie(res);

  SettingsSecurity stored = front.settings().Stored();
  EXPECT_TRUE(VerifySettingsPassword("八个汉字的密码呀", stored.PasswordHash));
  EXPECT_EQ(stored.AuthVersion, 2) << "an unset version reads as 1, the setup makes it 2";
  EXPECT_FALSE(stored.Skipped);
  // Setup signs the user in: the cookie from its own answer is accepted without a login.
  EXPECT_TRUE(Authenticated(front, CookiePair(res)));

  // This body would be fine for a first setup, so the 409 comes from the password that is already
  // stored, and that hash must stay as it was.
  ClientResponse again = front.Post("/api/settings/security/setup", SetupBody("another one", "another one"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, ErrorBody("安全设置已初始化"));
  EXPECT_EQ(front.settings().Stored().PasswordHash, stored.PasswordHash);
}

TEST(SettingsSetup, RemotePeerCannotChooseTheFirstPassword) {
  TestFront front(FrontOptions().WithoutPassword().Remote());
  // The body is the kind that succeeds from this machine, so the 403 is about the peer alone.
  ClientResponse res = front.Post("/api/settings/security/setup", SetupBody("password1", "password1"));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, ErrorBody("请在运行 Kivo 的本机上完成安全设置"));
  EXPECT_TRUE(front.settings().Stored().PasswordHash.empty());

  // The page is refused along with the route behind it, and with the same JSON error.
  ClientResponse page = front.Get("/setup-password");
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, ErrorBody("请在运行 Kivo 的本机上完成安全设置"));
}

// A browser on this machine that opens the logged LAN address connects from
// that address, not from loopback; it may still choose the first password.
TEST(SettingsSetup, PeerOnThisMachinesOwnInterfaceAddressChoosesTheFirstPassword) {
  const std::vector<std::string> own = testing::OwnInterfaceAddresses();
  if (own.empty()) GTEST_SKIP() << "this machine has no non-loopback interface address to connect from";
  TestFront front(FrontOptions().WithoutPassword().On(own.front()));
  ClientResponse page = front.Get("/setup-password");
  EXPECT_EQ(page.status, 200) << own.front() << " " << page.error << page.body;

  ClientResponse res = front.Post("/api/settings/security/setup", SetupBody("password1", "password1"));
  EXPECT_EQ(res.status, 200) << own.front() << " " << res.error << res.body;
  EXPECT_TRUE(VerifySettingsPassword("password1", front.settings().Stored().PasswordHash));
}

TEST(SettingsSetup, SecondOfTwoConcurrentSetupsGets409) {
  TestFront front(FrontOptions().WithoutPassword());
  // Another set-up stores its password between this one's check and its write.
  front.settings().BeforeInitialize([](testing::MemorySettings& s) {
    (void)s.UpdateSettingsSecurity({testing::TestPasswordHash(), false, 2});
  });
  // No password is stored when this request is checked, so it gets past the first test. The hook
  // then stores one, and the write itself has to notice and refuse.
  ClientResponse res = front.Post("/api/settings/security/setup", SetupBody("password1", "password1"));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, ErrorBody("安全设置已初始化"));
  // The loser gets no cookie, since the password it chose was not the one stored.
  EXPECT_TRUE(res.Header("Set-Cookie").empty());
  EXPECT_EQ(front.settings().Stored().PasswordHash, testing::TestPasswordHash());
}

// The two length limits count different things. "密" repeated 86 times is only 86 characters but
// 258 bytes and is too long, so the maximum counts bytes, while seven Chinese characters in 21
// bytes are too short. In the last row both passwords are fine, and the 70000 bytes of padding
// alone take the body over its limit.
TEST(SettingsSetup, RefusedBodies) {
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // "" when only the status is checked
  };
  const Case cases[] = {
      {"skip", SetupBody("password1", "password1", true), 400, "Kivo 必须设置访问密码"},
      {"seven characters", SetupBody("1234567", "1234567"), 400, "密码至少需要 8 个字符"},
      {"seven Chinese characters", SetupBody("七个汉字的密码", "七个汉字的密码"), 400,
       "密码至少需要 8 个字符"},
      {"258 bytes", SetupBody(Repeat("密", 86), Repeat("密", 86)), 400, "密码过长"},
      {"confirmation differs", SetupBody("password1", "password2"), 400, "两次输入的密码不一致"},
      {"not JSON", "{\"password\":", 400, ""},
      {"empty body", "", 400, ""},
      {"password a number", "{\"password\":12345678,\"confirm_password\":\"12345678\"}", 400, ""},
      {"over 65536 bytes",
       "{\"password\":\"password1\",\"confirm_password\":\"password1\",\"pad\":\"" +
           std::string(70000, 'x') + "\"}",
       400, "http: request body too large"},
  };
  for (const Case& c : cases) {
    // A new front for each row: if one setup were wrongly accepted, the rows after it would get
    // 409 and hide what they are meant to show.
    TestFront front(FrontOptions().WithoutPassword());
    ClientResponse res = front.Post("/api/settings/security/setup", c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(res.body, ErrorBody(c.error)) << c.name;
    }
    // Rows without a fixed text must still answer with an error field.
    EXPECT_NE(res.body.find("\"error\""), std::string::npos) << c.name;
    EXPECT_TRUE(front.settings().Stored().PasswordHash.empty()) << c.name;
  }
}

TEST(SettingsSetup, TrailingDataAfterTheValueIsIgnored) {
  TestFront front(FrontOptions().WithoutPassword());
  // Reading stops at the end of the first JSON value, so the words after it do not make the body
  // malformed.
  ClientResponse res = front.Post("/api/settings/security/setup",
                                  SetupBody("password1", "password1") + " trailing, not read");
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST(SettingsSetup, WrongMethodAndStoreFailure) {
  TestFront front(FrontOptions().WithoutPassword());
  ClientResponse get = front.Get("/api/settings/security/setup");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "");

  // The next write to the settings fails with this error. Its text must reach the client in a 500,
  // and no password may be left behind.
  front.settings().FailNextStore(Error::New("disk full"));
  ClientResponse res = front.Post("/api/settings/security/setup", SetupBody("password1", "password1"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, ErrorBody("disk full"));
  EXPECT_TRUE(front.settings().Stored().PasswordHash.empty());
}

TEST(SettingsLogin, Flow) {
  TestFront fresh(FrontOptions().WithoutPassword());
  // Before a password exists, login answers 428 and not 401, which tells the client to go to setup
  // instead of asking for the password again.
  ClientResponse early = fresh.Post("/api/settings/security/login", "{\"password\":\"x\"}");
  EXPECT_EQ(early.status, 428);
  EXPECT_EQ(early.body, ErrorBody("请先完成安全初始化"));

  TestFront front;
  ClientResponse wrong = front.Post("/api/settings/security/login", "{\"password\":\"wrong\"}");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, ErrorBody("密码错误"));
  EXPECT_TRUE(wrong.Header("Set-Cookie").empty());

  // A malformed body is a 400, so it is not mistaken for a wrong password.
  ClientResponse bad = front.Post("/api/settings/security/login", "[");
  EXPECT_EQ(bad.status, 400);

  ClientResponse ok = front.Post("/api/settings/security/login",
                                 JsonDump(Json{{"password", kTestPassword}}));
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"authenticated\":true}\n");
  ExpectSessionCookie(ok);
  EXPECT_TRUE(Authenticated(front, CookiePair(ok)));
  EXPECT_EQ(front.Get("/api/settings/security/login").status, 405);
}

TEST(SettingsLogout, ExpiresTheCookie) {
  TestFront front;
  // Sent without a cookie and still answered with 204, so logging out does not depend on being
  // signed in.
  ClientResponse res = front.Post("/api/settings/security/logout", "");
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  // A browser drops a cookie when a new one with the same name and path has already expired.
  // Path=/ therefore has to match the cookie set at login, while Expires in the past and Max-Age=0
  // both mark it as expired.
  EXPECT_EQ(res.Header("Set-Cookie"),
            "kivo_settings_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; "
            "HttpOnly; SameSite=Strict");
  EXPECT_EQ(front.Get("/api/settings/security/logout").status, 405);
}

std::string PasswordBody(const std::string& current, const std::string& next, const std::string& confirm) {
  return JsonDump(Json{{"current_password", current}, {"new_password", next}, {"confirm_password", confirm}});
}

// Goes through the refusals, then a failing store, then the change itself, all on one front. The
// old cookie has to survive the first two stages and stop working after the third.
TEST(SettingsPasswordChange, Flow) {
  TestFront front;
  const std::string old_cookie = front.Cookie();
  const int64_t old_version = front.settings().Stored().AuthVersion;

  // No cookie is passed although the current password is right: knowing the password does not
  // replace being signed in on this route.
  ClientResponse no_cookie = front.Post("/api/settings/security/password",
                                        PasswordBody(kTestPassword, "new password", "new password"));
  EXPECT_EQ(no_cookie.status, 401);
  EXPECT_EQ(no_cookie.body, ErrorBody("请先输入访问密码")) << "the gate answers first";

  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  const Case refused[] = {
      {"wrong current", PasswordBody("nope", "new password", "new password"), 401, "当前密码错误"},
      {"short new", PasswordBody(kTestPassword, "short", "short"), 400, "密码至少需要 8 个字符"},
      {"long new", PasswordBody(kTestPassword, std::string(257, 'a'), std::string(257, 'a')), 400,
       "密码过长"},
      {"confirmation differs", PasswordBody(kTestPassword, "new password", "new passw0rd"), 400,
       "两次输入的新密码不一致"},
  };
  for (const Case& c : refused) {
    // The cookie is valid, so the 401 for a wrong current password is the route's own, and its
    // error text differs from the gate's.
    ClientResponse res = front.Post("/api/settings/security/password", c.body, old_cookie);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, ErrorBody(c.error)) << c.name;
  }
  // A refused change must not raise the version, as that would sign out the cookies in use.
  EXPECT_EQ(front.settings().Stored().AuthVersion, old_version);

  // One store is set to fail, so the same request can be sent again below and succeed.
  front.settings().FailNextStore(Error::New("disk full"));
  ClientResponse failed = front.Post("/api/settings/security/password",
                                     PasswordBody(kTestPassword, "new password", "new password"), old_cookie);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, ErrorBody("disk full"));
  EXPECT_TRUE(Authenticated(front, old_cookie)) << "a failed store changes nothing";

  ClientResponse ok = front.Post("/api/settings/security/password",
                                 PasswordBody(kTestPassword, "new password", "new password"), old_cookie);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"authenticated\":true}\n");
  ExpectSessionCookie(ok);
  // Cookies are tied to this number. Raising it by one voids the old cookie, which is why the
  // answer has to bring a new one.
  EXPECT_EQ(front.settings().Stored().AuthVersion, old_version + 1);
  EXPECT_FALSE(Authenticated(front, old_cookie)) << "cookies of the old password are void";
  EXPECT_TRUE(Authenticated(front, CookiePair(ok)));

  // Logging in both ways shows that the stored hash was really replaced: the new password gets 200
  // and the old one 401.
  EXPECT_EQ(front.Post("/api/settings/security/login", "{\"password\":\"new password\"}").status, 200);
  EXPECT_EQ(front.Post("/api/settings/security/login",
                       JsonDump(Json{{"password", kTestPassword}})).status, 401);
}

}  // namespace
}  // namespace kivo::httpapi
