/*
 * Sends requests through a TestFront and checks what the access gate does with them: refuse with
 * 401, redirect to sign-in or password setup, or let them on to the router. One route table holds
 * the outcome expected without a valid cookie, and the tests walk it with bad cookies, with a good
 * one, and on a front that has no settings. The later tests cover headless tokens, which trade a
 * query parameter for a session cookie and a redirect. Each test builds its own front, so no
 * cookie or token carries over.
 */
#include <string>

#include <gtest/gtest.h>

#include "httpapi/settings_session.h"
#include "test_front.h"

namespace kivo::httpapi {
namespace {

using testing::ClientResponse;
using testing::FrontOptions;
using testing::SessionCookieFor;
using testing::TestFront;

// Compared byte for byte, so the trailing newline counts and the text must stay UTF-8.
const char* kNeedPassword = "{\"error\":\"请先输入访问密码\"}\n";

// What the gate does without a valid cookie. PassedGate leaves the final status open, since the
// router picks it.
enum class Want { Refused401, ToLogin303, PassedGate };

// One row of the table below. Neighbouring rows mark the borders: "/api" is redirected like a page
// while "/api/sessions" is refused, and "/api/settings/security" is open while
// "/api/settings/security/password" is not. The rows with "/../" begin with a public path yet
// expect 401, so a gate that matched raw prefixes would fail them.
struct Route {
  std::string target;
  Want without_cookie;
  // Read just for ToLogin303 rows and written already escaped: "/?session=sess-1" becomes
  // "%2F%3Fsession%3Dsess-1".
  std::string login_next;  // the escaped next value of the redirect
};

// Where a request ends up with and without a valid cookie. "Passed" means the
// gate handed it to the router (a 200 from a file or route, or the router's
// own 404 for the routes that are not served yet).
const Route kRoutes[] = {
    {"/", Want::ToLogin303, "%2F"},
    {"/?session=sess-1", Want::ToLogin303, "%2F%3Fsession%3Dsess-1"},
    {"/index.html", Want::ToLogin303, "%2Findex.html"},
    {"/app.js", Want::ToLogin303, "%2Fapp.js"},
    {"/bots/b1/", Want::ToLogin303, "%2Fbots%2Fb1%2F"},
    {"/api", Want::ToLogin303, "%2Fapi"},
    {"/api/sessions", Want::Refused401, ""},
    {"/api/sessions/sess-1/output", Want::Refused401, ""},
    {"/api/config", Want::Refused401, ""},
    {"/api/settings/security/password", Want::Refused401, ""},
    {"/api/settings/security/other", Want::Refused401, ""},
    {"/api/sessions/sess-1/lark/other", Want::Refused401, ""},
    {"/bots/b1/api/sessions/sess-2/output", Want::Refused401, ""},
    {"/bots/b1/x/api/y", Want::Refused401, ""},
    {"/api//sessions", Want::Refused401, ""},
    {"/login/../api/sessions", Want::Refused401, ""},
    {"/auth.js/../api/config", Want::Refused401, ""},
    {"/login", Want::PassedGate, ""},
    {"/login.html", Want::PassedGate, ""},
    {"/auth.js", Want::PassedGate, ""},
    {"/auth.css", Want::PassedGate, ""},
    {"/favicon.svg", Want::PassedGate, ""},
    {"/api/runtime", Want::PassedGate, ""},
    {"/api/settings/security", Want::PassedGate, ""},
    {"/api/settings/security/status", Want::PassedGate, ""},
    {"/api/sessions/sess-1/hook/turn-ended", Want::PassedGate, ""},
    {"/api/sessions/sess-1/lark/context", Want::PassedGate, ""},
    {"/api/sessions/sess-1/lark/messages", Want::PassedGate, ""},
    {"/bots/b1/api/sessions/sess-2/hook/turn-ended", Want::PassedGate, ""},
    {"/bots/b1/api/sessions/sess-2/lark/messages", Want::PassedGate, ""},
};

void ExpectRefused(const ClientResponse& res, const std::string& what) {
  EXPECT_EQ(res.status, 401) << what;
  EXPECT_EQ(res.body, kNeedPassword) << what;
  EXPECT_EQ(res.Header("Content-Type"), "application/json") << what;
  // no-store keeps a cache from repeating the refusal after the visitor has signed in.
  EXPECT_EQ(res.Header("Cache-Control"), "no-store") << what;
}

// Past the gate: neither refused nor sent to a sign-in page (a signed-in
// visitor of /login is sent on to the next path instead).
void ExpectPassed(const ClientResponse& res, const std::string& what) {
  // A status of 0 would slip through the checks below, being neither 401 nor a redirect.
  EXPECT_NE(res.status, 0) << what << ": " << res.error;
  EXPECT_NE(res.status, 401) << what;
  const std::string location = res.Header("Location");
  // rfind with position 0 matches at the start only, so this is a prefix test. Redirects
  // elsewhere, such as to "/", and an empty Location pass.
  EXPECT_FALSE(location.rfind("/login", 0) == 0 || location.rfind("/setup-password", 0) == 0)
      << what << " -> " << location;
}

TEST(AccessGate, WithoutAValidCookie) {
  TestFront front;
  const SettingsSecurity stored = front.settings().Stored();
  const std::string expired =
      std::string(kSettingsSessionCookie) + "=" +
      SignSettingsSession(stored.PasswordHash, false, stored.AuthVersion, 1000, "nonce");
  // Each signed value is wrong in one respect: one has the next AuthVersion, one a changed
  // password hash, and `expired` carries 1000 where the others carry 4000000000. The last takes a
  // good value, cut off after the name and its "=", and puts it under another cookie name.
  const std::string cookies[] = {
      "",
      "kivo_settings_session=garbage",
      "kivo_settings_session=" + SignSettingsSession(stored.PasswordHash, false, stored.AuthVersion + 1,
                                                     4000000000, "nonce"),
      "kivo_settings_session=" + SignSettingsSession(stored.PasswordHash + "x", false,
                                                     stored.AuthVersion, 4000000000, "nonce"),
      expired,
      "other_cookie=" + SessionCookieFor(stored).substr(std::string(kSettingsSessionCookie).size() + 1),
  };
  for (const std::string& cookie : cookies) {
    for (const Route& route : kRoutes) {
      const std::string what = route.target + " cookie=" + cookie;
      ClientResponse res = front.Get(route.target, cookie);
      // Stops the test, since the checks below mean nothing without a response.
      ASSERT_TRUE(res.error.empty()) << what << ": " << res.error;
      switch (route.without_cookie) {
        case Want::Refused401:
          ExpectRefused(res, what);
          break;
        case Want::ToLogin303:
          EXPECT_EQ(res.status, 303) << what;
          // The target's own query has to arrive escaped inside `next`; otherwise its "&" and "="
          // would be read as parameters of /login.
          EXPECT_EQ(res.Header("Location"), "/login?next=" + route.login_next) << what;
          EXPECT_EQ(res.Header("Cache-Control"), "no-store") << what;
          break;
        case Want::PassedGate:
          ExpectPassed(res, what);
          break;
      }
    }
  }
}

TEST(AccessGate, WithAValidCookieEverythingPasses) {
  TestFront front;
  const std::string cookie = front.Cookie();
  // A cookie among others, and one quoted, count the same.
  for (const std::string& c : {cookie, "a=1; " + cookie + "; b=2"}) {
    for (const Route& route : kRoutes) {
      ClientResponse res = front.Get(route.target, c);
      // Three rows match: "/api//sessions" and the two with "/../". With a valid cookie they get
      // past the gate, and the router answers with a redirect to the clean path, so the exact 301
      // is checked in place of ExpectPassed.
      if (route.target.find("/../") != std::string::npos || route.target.find("//") != std::string::npos) {
        EXPECT_EQ(res.status, 301) << route.target << " is cleaned by the router";
        continue;
      }
      ExpectPassed(res, route.target);
    }
  }
}

TEST(AccessGate, BeforeAnyPasswordPagesLeadToSetup) {
  TestFront front(FrontOptions().WithoutPassword());
  ClientResponse page = front.Get("/?a=1");
  EXPECT_EQ(page.status, 303);
  // Same `next` escaping as for /login: "/?a=1" becomes "%2F%3Fa%3D1".
  EXPECT_EQ(page.Header("Location"), "/setup-password?next=%2F%3Fa%3D1");
  // API paths keep the 401 with the same body even while there is no password to enter.
  ExpectRefused(front.Get("/api/sessions"), "/api/sessions");
  // The setup page itself has to pass, or the redirect above would lead back to itself.
  ExpectPassed(front.Get("/setup-password"), "/setup-password");
}

// A front without a password store cannot check anyone: every protected path is refused.
TEST(AccessGate, FrontWithoutSecurityServiceFailsClosed) {
  TestFront front(FrontOptions().WithoutSettings());
  for (const Route& route : kRoutes) {
    // Public rows are skipped; the page rows stay in, and here they must give 401 where the table
    // says redirect.
    if (route.without_cookie == Want::PassedGate) continue;
    ExpectRefused(front.Get(route.target, front.Cookie()), route.target);
  }
}

TEST(AccessGate, HeadlessTokenExchange) {
  TestFront front;
  const std::string token = front.server().HeadlessToken();
  ASSERT_EQ(token.size(), 43u);
  const std::string target = "/?session=sess-1&headless=1&headless_token=" + token;

  ClientResponse res = front.Get(target);
  ASSERT_EQ(res.status, 303) << res.error;
  // The token is gone from the address and the remaining parameters come back in key order:
  // session then headless in the request, headless then session here.
  EXPECT_EQ(res.Header("Location"), "/?headless=1&session=sess-1");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  const std::string cookie = testing::CookiePair(res);
  ASSERT_FALSE(cookie.empty());
  // This route is open without a cookie, so a 200 would prove nothing. The authenticated flag in
  // the body shows that the new cookie works.
  ClientResponse status = front.Get("/api/settings/security/status", cookie);
  EXPECT_NE(status.body.find("\"authenticated\":true"), std::string::npos) << status.body;

  // Under a bot prefix the path stays; the token alone leaves no query behind.
  ClientResponse bot = front.Get("/bots/b1/?headless_token=" + token + "&headless_token=x");
  EXPECT_EQ(bot.status, 303);
  // The query carried the token twice, the right one first and "x" second. The first one signed
  // the request in, and both are dropped from the address.
  EXPECT_EQ(bot.Header("Location"), "/bots/b1/");

  // A wrong token is not reported: the request goes on as an ordinary one.
  ClientResponse wrong = front.Get("/?session=sess-1&headless_token=" + token.substr(1) + "x");
  // The wrong token has the right length but is shifted by one character, so length alone cannot
  // decide.
  EXPECT_EQ(wrong.status, 303);
  EXPECT_EQ(wrong.Header("Location").rfind("/login?next=", 0), 0u);
  EXPECT_TRUE(wrong.Header("Set-Cookie").empty());
}

TEST(AccessGate, HeadlessTokenNeedsALocalPeerAndAPassword) {
  // Each case sends the front's own valid token, so the one option set is what prevents the
  // sign-in.
  struct Case {
    const char* name;
    FrontOptions options;
    const char* location_prefix;
  };
  const Case cases[] = {
      {"remote peer", FrontOptions().Remote(), "/login?next="},
      {"no password yet", FrontOptions().WithoutPassword(), "/setup-password?next="},
  };
  for (const Case& c : cases) {
    // A new front for each case, because its options are fixed on construction and the token must
    // come from that same front.
    TestFront front(c.options);
    ClientResponse res = front.Get("/?headless=1&headless_token=" + front.server().HeadlessToken());
    EXPECT_EQ(res.status, 303) << c.name;
    EXPECT_EQ(res.Header("Location").rfind(c.location_prefix, 0), 0u) << c.name << ": " << res.Header("Location");
    EXPECT_TRUE(res.Header("Set-Cookie").empty()) << c.name;
  }
}

TEST(AccessGate, ARenderersLaunchTokenSignsInOnceAndOnlyFromThisMachine) {
  TestFront remote(FrontOptions().Remote());
  auto kept = remote.server().LaunchTokens()->Issue();
  ASSERT_TRUE(kept.ok());
  // The token was issued by the very front that receives it, which leaves the remote peer as the
  // reason for the refusal.
  ClientResponse refused = remote.Get("/?session=sess-1&headless=1&headless_token=" + *kept);
  EXPECT_TRUE(refused.Header("Set-Cookie").empty());
  EXPECT_TRUE(remote.server().LaunchTokens()->Accept(*kept)) << "a refused peer does not use the token up";

  TestFront front;
  auto token = front.server().LaunchTokens()->Issue();
  ASSERT_TRUE(token.ok());
  const std::string target = "/?session=sess-1&headless=1&headless_token=" + *token;
  ClientResponse first = front.Get(target);
  ASSERT_EQ(first.status, 303) << first.error;
  EXPECT_EQ(first.Header("Location"), "/?headless=1&session=sess-1");
  EXPECT_FALSE(testing::CookiePair(first).empty());
  // The same address without the cookie of the first answer. The spent token gives no error; the
  // request is treated like an ordinary one and goes to /login.
  ClientResponse again = front.Get(target);
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.Header("Location").rfind("/login?next=", 0), 0u);
  EXPECT_TRUE(again.Header("Set-Cookie").empty()) << "a launch token is used once";

  auto forgotten = front.server().LaunchTokens()->Issue();
  ASSERT_TRUE(forgotten.ok());
  // Forgotten before any use, so the missing cookie below cannot come from the token having been
  // spent.
  front.server().LaunchTokens()->Forget(*forgotten);
  EXPECT_TRUE(front.Get("/?headless_token=" + *forgotten).Header("Set-Cookie").empty());
}

TEST(AccessGate, EveryFrontHasItsOwnHeadlessToken) {
  TestFront a, b;
  EXPECT_NE(a.server().HeadlessToken(), b.server().HeadlessToken());
  // A genuine token, but of the other front: it must not sign anyone in here.
  ClientResponse res = a.Get("/?headless_token=" + b.server().HeadlessToken());
  EXPECT_TRUE(res.Header("Set-Cookie").empty());
}

}  // namespace
}  // namespace kivo::httpapi
