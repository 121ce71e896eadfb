/*
 * Runs a ServeMux behind a real loopback HttpServer and checks which pattern answers a path, when
 * a request is redirected, and how the rest is refused. MuxServer registers one echoing handler
 * per pattern and only then starts listening, so a response body names both the pattern chosen and
 * the decoded path. The tests send raw targets through Get and compare status, body and headers.
 * Registration failures are checked on a bare mux, with no server.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "httpapi/http_server.h"
#include "httpapi/mux.h"
#include "test_client.h"

namespace kivo::httpapi {
namespace {

using testing::Get;

// Each handler answers with its pattern and the path it saw.
class MuxServer {
 public:
  explicit MuxServer(std::initializer_list<const char*> patterns) {
    for (const char* p : patterns) {
      std::string pattern = p;
      // The lambda holds its own copy of the pattern, because it runs long after this loop
      // iteration has ended.
      EXPECT_TRUE(mux_.Handle(pattern, [pattern](const Request& r, ResponseWriter& w) {
                    w.Write(pattern + " " + r.path);
                  }).ok());
    }
    // Port 0 lets the system pick a free port, which Port() reports. The callback keeps this, so
    // the object has to stay where it was built.
    auto http = HttpServer::Listen("127.0.0.1", 0, [this](const Request& r, ResponseWriter& w) {
      mux_.Serve(r, w);
    });
    EXPECT_TRUE(http.ok());
    http_ = std::move(*http);
    http_->Start();
  }
  uint16_t Port() const { return http_->Port(); }

 private:
  // Declared before http_, so it is destroyed after the server whose callback uses it.
  ServeMux mux_;
  std::unique_ptr<HttpServer> http_;
};

TEST(ServeMux, MatchingAndRedirects) {
  MuxServer s({"/", "/a/", "/a/b", "/a/b/c/", "/exact"});
  struct Case {
    std::string target;
    int status;
    std::string expect;  // the body for 200, the Location for 301
  };
  // The longest matching pattern wins: "/a/bx" falls to "/a/", not "/a/b". Cleaning and the added
  // slash share one redirect, so "/x/../a" goes straight to "/a/".
  const Case cases[] = {
      {"/a/b", 200, "/a/b /a/b"},
      {"/a/b/c/d", 200, "/a/b/c/ /a/b/c/d"},
      {"/a/bx", 200, "/a/ /a/bx"},
      {"/a/", 200, "/a/ /a/"},
      {"/exact", 200, "/exact /exact"},
      {"/exact/more", 200, "/ /exact/more"},
      {"/elsewhere", 200, "/ /elsewhere"},
      {"/a/%62", 200, "/a/b /a/b"},
      {"/x%20y", 200, "/ /x y"},
      {"/a", 301, "/a/"},
      {"/a?x=1&y=%20", 301, "/a/?x=1&y=%20"},
      {"/a/b/c", 301, "/a/b/c/"},
      {"/a//b", 301, "/a/b"},
      {"/a/./b", 301, "/a/b"},
      {"/a/../exact?q=1", 301, "/exact?q=1"},
      {"/a/b/../../", 301, "/"},
      {"/a/%2e%2e/exact", 301, "/exact"},
      {"//a/b", 301, "/a/b"},
      {"/a/..", 301, "/"},
      {"/x/../a", 301, "/a/"},
  };
  for (const Case& c : cases) {
    auto res = Get(s.Port(), c.target);
    ASSERT_TRUE(res.error.empty()) << c.target << ": " << res.error;
    EXPECT_EQ(res.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.expect) << c.target;
    } else {
      EXPECT_EQ(res.Header("Location"), c.expect) << c.target;
      EXPECT_NE(res.body.find("Moved Permanently"), std::string::npos) << c.target;
    }
  }
}

TEST(ServeMux, RedirectEscapesTheCleanPath) {
  MuxServer s({"/"});
  // The doubled slash forces a redirect. %3F has to be escaped again in Location, since a bare "?"
  // would turn "d" into a query.
  auto res = Get(s.Port(), "/a%20b//c%3Fd");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.Header("Location"), "/a%20b/c%3Fd");
}

TEST(ServeMux, UnknownPathGetsPlainNotFound) {
  MuxServer s({"/api/", "/only"});
  // "/only" has no trailing slash, so it matches that exact path and neither "/onlyx" nor
  // "/only/".
  for (const char* target : {"/", "/nothing", "/onlyx", "/only/"}) {
    auto res = Get(s.Port(), target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, "404 page not found\n") << target;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff") << target;
  }
}

TEST(ServeMux, BadEscapeIsABadRequest) {
  MuxServer s({"/"});
  auto res = Get(s.Port(), "/bad%zz");
  EXPECT_EQ(res.status, 400);
}

TEST(ServeMux, RegistrationErrors) {
  ServeMux mux;
  auto h = [](const Request&, ResponseWriter&) {};
  EXPECT_TRUE(mux.Handle("/a", h).ok());
  EXPECT_FALSE(mux.Handle("/a", h).ok());
  EXPECT_FALSE(mux.Handle("", h).ok());
  EXPECT_FALSE(mux.Handle("relative", h).ok());
  EXPECT_FALSE(mux.Handle("/b", nullptr).ok());
}

}  // namespace
}  // namespace kivo::httpapi
