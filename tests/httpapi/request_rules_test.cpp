// The small rules the gate and the sign-in pages apply to what a request carries.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpapi/cookies.h"
#include "httpapi/next_path.h"
#include "httpapi/peer.h"
#include "httpapi/query.h"
#include "test_front.h"

namespace kivo::httpapi {
namespace {

// A value that is not a plain local path is replaced by the fallback "/?settings=1" instead of
// being reported as an error.
TEST(NextPath, OnlySameOriginPathsAreFollowed) {
  struct Case {
    std::string in, out;
  };
  // White space is trimmed before the check, so "  /bots/b1/  " passes while "/a b" does not. "//"
  // and "/\" are refused because browsers read both as the start of another host.
  // "/%2F%2Fevil.example" stays as it is, since the escapes are not decoded. The case with a zero
  // byte gives its length, 4, or the string would end at "/a".
  const Case cases[] = {
      {"/x", "/x"},
      {"  /bots/b1/  ", "/bots/b1/"},
      {"/?settings=1&tab=agent", "/?settings=1&tab=agent"},
      {"/", "/"},
      {"/%2F%2Fevil.example", "/%2F%2Fevil.example"},
      {"", "/?settings=1"},
      {"   ", "/?settings=1"},
      {"x", "/?settings=1"},
      {"//evil.example/", "/?settings=1"},
      {"/\\evil.example", "/?settings=1"},
      {"https://evil.example/", "/?settings=1"},
      {"javascript:alert(1)", "/?settings=1"},
      {"/a b", "/?settings=1"},
      {"/a\tb", "/?settings=1"},
      {"/a\r\nSet-Cookie: x=1", "/?settings=1"},
      {std::string("/a\0b", 4), "/?settings=1"},
      {"/a\x7f", "/?settings=1"},
      {"/a\xc2\x85" "b", "/?settings=1"},  // U+0085, a C1 control
      {"/a\xc2\x85", "/a"},                 // ... which at the end is trimmed as white space
      {"/会话", "/会话"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeSettingsNextPath(c.in), c.out) << c.in;
}

TEST(NextPath, AuthPageURLEscapesTheSafePath) {
  // The path is escaped whole, so its own "?" and "&" stay inside the value of next instead of
  // splitting the outer query.
  EXPECT_EQ(SettingsAuthPageURL("/login", "/?settings=1&tab=agent"),
            "/login?next=%2F%3Fsettings%3D1%26tab%3Dagent");
  EXPECT_EQ(SettingsAuthPageURL("/login", "/bots/b1/"), "/login?next=%2Fbots%2Fb1%2F");
  EXPECT_EQ(SettingsAuthPageURL("/setup-password", "/"), "/setup-password?next=%2F");
  // The fallback is applied before escaping, so the foreign target does not appear in the link at
  // all.
  EXPECT_EQ(SettingsAuthPageURL("/login", "//evil.example"), "/login?next=%2F%3Fsettings%3D1");
}

TEST(LoopbackPeer, Table) {
  struct Case {
    const char* peer;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true},        {"127.1.2.3:1", true},
      {"[::1]:80", true},              {"[::ffff:127.0.0.1]:80", true},
      {"[::ffff:127.9.9.9]:80", true}, {"10.0.0.1:80", false},
      {"128.0.0.1:80", false},         {"[::2]:80", false},
      {"[::ffff:10.0.0.1]:80", false}, {"127.0.0.1", false},
      {"::1", false},                  {"localhost:80", false},
      {"", false},                     {"[::1]", false},
      {"[fe80::1%lo]:80", false},      {"203.0.113.9:443", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackPeer(c.peer), c.loopback) << c.peer;
}

// What this machine's interfaces hold counts, in every written form of the
// address; loopback and addresses held elsewhere do not.
TEST(OwnInterfacePeer, AddressesOfThisMachinesInterfaces) {
  struct Case {
    std::string peer;
    bool own;
  };
  // These hold on any machine; the cases that depend on its interfaces are added below.
  std::vector<Case> cases = {
      {"127.0.0.1:5000", false}, {"[::1]:80", false}, {"[::ffff:127.0.0.1]:80", false},
      {"", false},               {"localhost:80", false}, {"[::1]", false},
  };
  const std::vector<std::string> own = testing::OwnInterfaceAddresses();
  for (const std::string& a : own) {
    if (a.find(':') == std::string::npos) {
      cases.push_back({a + ":1", true});
      // The same IPv4 address in its mapped form, as a socket that serves both families reports
      // it.
      cases.push_back({"[::ffff:" + a + "]:1", true});
      cases.push_back({a, false});  // no port: not a peer address
    } else {
      cases.push_back({"[" + a + "]:1", true});
    }
  }
  // Documentation addresses that no interface here holds.
  for (const char* other : {"203.0.113.9", "198.51.100.7", "2001:db8::77"}) {
    // Leaves the address out if this machine does hold it, since expecting false would then be
    // wrong.
    if (std::find(own.begin(), own.end(), other) != own.end()) continue;
    const std::string text = other;
    cases.push_back({text.find(':') == std::string::npos ? text + ":80" : "[" + text + "]:80", false});
  }
  for (const Case& c : cases) EXPECT_EQ(IsOwnInterfacePeer(c.peer), c.own) << c.peer;
}

TEST(Query, ParseAndSortedEncoding) {
  // Five pairs remain: session, headless, headless_token, "a b" and k. The bad escape, the pair
  // containing a semicolon and the empty piece between the two "&" are dropped, without losing the
  // pairs after them.
  QueryPairs q = ParseQuery("session=sess-1&headless=1&headless_token=abc&a+b=c%20d&bad=%zz&x;y=1&&k");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(FirstQueryValue(q, "session"), "sess-1");
  EXPECT_EQ(FirstQueryValue(q, "a b"), "c d");
  EXPECT_EQ(FirstQueryValue(q, "k"), "");
  EXPECT_EQ(FirstQueryValue(q, "bad"), "") << "a pair with a bad escape is dropped";
  // Sorting is by key only and keeps the order of equal keys, so b=2 stays ahead of b=1. A space
  // is written as "+".
  EXPECT_EQ(EncodeQuerySorted(ParseQuery("z=1&b=2&a=3&b=1&s=a b")), "a=3&b=2&b=1&s=a+b&z=1");
}

TEST(Cookies, ReadFindsTheFirstWellFormedValue) {
  Request r;
  // The first match wins over the later one in the same field and the one in the second field, and
  // its surrounding quotes are removed.
  r.headers.Add("Cookie", "other=1; kivo_settings_session=\"v1.a\"; kivo_settings_session=v1.b");
  r.headers.Add("cookie", "kivo_settings_session=v1.c");
  EXPECT_EQ(ReadCookie(r, "kivo_settings_session").value_or("-"), "v1.a");
  EXPECT_EQ(ReadCookie(r, "other").value_or("-"), "1");
  EXPECT_FALSE(ReadCookie(r, "missing").has_value());

  Request bad;
  // A backslash is not allowed in a cookie value, so that pair is skipped and the search goes on
  // to the next of the same name.
  bad.headers.Add("Cookie", "kivo_settings_session=a\\b; kivo_settings_session=ok");
  EXPECT_EQ(ReadCookie(bad, "kivo_settings_session").value_or("-"), "ok");
}

TEST(Cookies, SetCookieAttributes) {
  Cookie c;
  c.name = "kivo_settings_session";
  c.value = "v1.1.2.n.m";
  c.path = "/";
  // One second after the epoch, together with a negative max_age that is written as Max-Age=0:
  // both tell the browser to delete the cookie.
  c.expires = 1;
  c.max_age = -1;
  c.http_only = true;
  c.same_site = "Strict";
  EXPECT_EQ(FormatSetCookie(c),
            "kivo_settings_session=v1.1.2.n.m; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; "
            "Max-Age=0; HttpOnly; SameSite=Strict");
  // Line breaks and semicolons are dropped, not escaped, which leaves "abc". In the path below,
  // "Domain=evil" therefore stays part of the path text and does not become an attribute.
  c.value = "a\r\nb;c";
  c.max_age = 60;
  // With no expiry set, the Expires attribute is left out and Max-Age stands alone.
  c.expires.reset();
  c.secure = true;
  c.path = "/x;\r\nDomain=evil";
  EXPECT_EQ(FormatSetCookie(c),
            "kivo_settings_session=abc; Path=/xDomain=evil; Max-Age=60; HttpOnly; Secure; "
            "SameSite=Strict");
}

}  // namespace
}  // namespace kivo::httpapi
