/*
 * Compares the files built into the server with the sources in web/, and checks the headers, 404
 * answers and redirects around them. Expected bodies are read from the source tree at run time, so
 * an embedded copy that is out of date fails. Requests go over HTTP to a TestFront, whose password
 * state and cookie decide whether a page is served or redirected.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "httpapi/static_files.h"
#include "test_front.h"
#include "kivo_test_paths.h"

namespace kivo::httpapi {
namespace {

using testing::ClientResponse;
using testing::FrontOptions;
using testing::TestFront;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadWebFile(const std::string& name) {
  std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/web/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(StaticFiles, EmbeddedFilesWithNoCacheHeaders) {
  TestFront front;
  struct Case {
    std::string target, file, type;
  };
  const Case cases[] = {
      {"/favicon.svg", "favicon.svg", "image/svg+xml"},
      {"/auth.js", "auth.js", "text/javascript; charset=utf-8"},
      {"/auth.css", "auth.css", "text/css; charset=utf-8"},
      {"/login", "login.html", "text/html; charset=utf-8"},
      {"/login.html", "login.html", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    ClientResponse res = front.Get(c.target);
    ASSERT_EQ(res.status, 200) << c.target << " " << res.error;
    EXPECT_EQ(res.body, ReadWebFile(c.file)) << c.target;
    // Without this, a missing source file and an empty answer would compare equal above.
    EXPECT_FALSE(res.body.empty()) << c.target;
    EXPECT_EQ(res.Header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(res.Header("Cache-Control"), "no-store, max-age=0, must-revalidate") << c.target;
    EXPECT_EQ(res.Header("Pragma"), "no-cache") << c.target;
    EXPECT_EQ(res.Header("Expires"), "0") << c.target;
  }
  // The setup page is served only while no password exists, so it needs a front of its own.
  TestFront fresh(FrontOptions().WithoutPassword());
  ClientResponse setup = fresh.Get("/setup-password.html");
  EXPECT_EQ(setup.status, 200);
  EXPECT_EQ(setup.body, ReadWebFile("setup-password.html"));
}

TEST(StaticFiles, EveryFileOfWebIsEmbedded) {
  for (const char* name : {"login.html", "setup-password.html", "auth.js", "auth.css", "favicon.svg"}) {
    const StaticFile* f = FindStaticFile(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->data, ReadWebFile(name)) << name;
  }
  // Names are matched without a directory, and an empty name finds nothing.
  EXPECT_EQ(FindStaticFile("web/login.html"), nullptr);
  EXPECT_EQ(FindStaticFile(""), nullptr);
}

// The console is split into ES modules that import each other by relative
// address; a browser runs a module only when it arrives as JavaScript, so every
// script of web/, whatever its name, must be embedded and served as one.
TEST(StaticFiles, EveryScriptOfWebIsServedAsJavaScript) {
  TestFront front;
  const std::string cookie = front.Cookie();
  size_t scripts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(KIVO_SOURCE_DIR) + "/web")) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // The lookup covers each regular file in the directory, not just scripts, so a file added to
    // web/ without being embedded fails here.
    const StaticFile* f = FindStaticFile(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->data, ReadWebFile(name)) << name;
    if (entry.path().extension() != ".js") continue;
    ++scripts;
    ClientResponse res = front.Get("/" + name, cookie);
    ASSERT_EQ(res.status, 200) << name << " " << res.error;
    EXPECT_EQ(res.Header("Content-Type"), "text/javascript; charset=utf-8") << name;
    EXPECT_EQ(res.body, ReadWebFile(name)) << name;
  }
  // Guards against a loop that passes because it found next to nothing to check.
  EXPECT_GT(scripts, 3u) << "the console's modules, the bot script and the sign-in script";
}

// The cookie is sent so that the answer depends on the path and not on a missing sign-in. The body
// is compared whole, with its final newline.
TEST(StaticFiles, UnknownFilesAndAPIPaths) {
  TestFront front;
  const std::string cookie = front.Cookie();
  for (const char* target : {"/api/nothing", "/api/sessions", "/api/sessions/sess-1/hook/turn-ended",
                             "/nothing.js", "/a/b", "/bots/b1/"}) {
    ClientResponse res = front.Get(target, cookie);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, "404 page not found\n") << target;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8") << target;
  }
}

TEST(StaticFiles, PageRedirects) {
  struct Case {
    std::string name;
    bool password, cookie;
    std::string target;
    std::string location;  // "" means the page is served (200)
  };
  // A next address is carried along percent-encoded: /login?next=/x becomes
  // /setup-password?next=%2Fx. With no next on a sign-in page the fallback is /?settings=1,
  // encoded as %2F%3Fsettings%3D1. The same fallback replaces a next that leaves the site:
  // browsers read // as the start of a host name and treat a backslash (%5C) like a slash.
  const Case cases[] = {
      {"root before any password", false, false, "/", "/setup-password?next=%2F"},
      {"login before any password", false, false, "/login?next=/x", "/setup-password?next=%2Fx"},
      {"login.html before any password", false, false, "/login.html", "/setup-password?next=%2F%3Fsettings%3D1"},
      {"setup page before any password", false, false, "/setup-password", ""},
      {"signed in at login", true, true, "/login.html?next=/x", "/x"},
      {"signed in at login, foreign next", true, true, "/login?next=//evil.example", "/?settings=1"},
      {"signed in at login, backslash next", true, true, "/login?next=/%5Cevil.example", "/?settings=1"},
      {"signed in at setup", true, true, "/setup-password", "/?settings=1"},
      {"signed in at setup, next kept", true, true, "/setup-password?next=/bots/b1/", "/bots/b1/"},
      {"signed out at login", true, false, "/login?next=/x", ""},
      {"signed out at setup", true, false, "/setup-password?next=/x", "/login?next=%2Fx"},
  };
  for (const Case& c : cases) {
    // Each row gets a new front, because the password is part of the front's stored settings.
    FrontOptions options;
    if (!c.password) options.WithoutPassword();
    TestFront front(options);
    ClientResponse res = front.Get(c.target, c.cookie ? front.Cookie() : "");
    if (c.location.empty()) {
      EXPECT_EQ(res.status, 200) << c.name;
      // Status 200 alone would not show that an authentication page came back; this marker is
      // expected in both the login and the setup page.
      EXPECT_NE(res.body.find("data-auth-mode"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(res.status, 303) << c.name;
      EXPECT_EQ(res.Header("Location"), c.location) << c.name;
    }
  }
}

}  // namespace
}  // namespace kivo::httpapi
