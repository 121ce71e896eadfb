// The terminal emulator's files served by the service itself, and the report
// of a page that could not load them.

#include <openssl/sha.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/log.h"
#include "test_front.h"
#include "kivo_test_paths.h"

namespace kivo::httpapi {
namespace {

using testing::ClientResponse;
using testing::FrontOptions;
using testing::TestFront;

// Reads the page from the source tree, not from the server. If it cannot be read the text is
// empty, and the search for the tags fails.
std::string IndexHtml() {
  std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/web/index.html", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds the form browsers expect in an integrity attribute: the algorithm, a dash, then base64 of
// the raw digest, not of its hex text. The 48 digest bytes become 64 characters. The length is
// passed explicitly because a digest may contain zero bytes.
std::string Sha384Integrity(const std::string& data) {
  unsigned char digest[SHA384_DIGEST_LENGTH];
  SHA384(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return "sha384-" + base64::Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Counts matches that do not overlap, as the search resumes behind the last one: "aa" occurs twice
// in "aaaa". part must not be empty, or the position would never advance.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The page names each file on the service's own origin with the digest of the
// published file, so the copy compiled in must be exactly that file.
TEST(TerminalLibrary, ServedFromTheServiceWithThePagesDigests) {
  TestFront front;
  const std::string cookie = front.Cookie();
  const std::string page = IndexHtml();
  struct Case {
    std::string name, attr, type;
  };
  const Case cases[] = {
      {"xterm.js", "src", "text/javascript; charset=utf-8"},
      {"addon-fit.js", "src", "text/javascript; charset=utf-8"},
      {"xterm.css", "href", "text/css; charset=utf-8"},
  };
  for (const Case& c : cases) {
    ClientResponse res = front.Get("/" + c.name, cookie);
    ASSERT_EQ(res.status, 200) << c.name << " " << res.error;
    EXPECT_EQ(res.Header("Content-Type"), c.type) << c.name;
    // Rules out a short placeholder before the digest is compared.
    ASSERT_GT(res.body.size(), 1000u) << c.name;
    std::smatch m;
    // For xterm.js this looks for src="/xterm\.js", white space, then integrity="...". The dot is
    // escaped so that it matches only a dot. The integrity attribute has to follow the address
    // directly; other attributes between them make the search fail.
    const std::regex tag(c.attr + "=\"/" + std::regex_replace(c.name, std::regex("\\."), "\\.") +
                         "\"\\s+integrity=\"([^\"]+)\"");
    ASSERT_TRUE(std::regex_search(page, m, tag)) << c.name << " is not loaded from the service";
    // The match points into page, so page has to stay alive and unchanged while m is used.
    EXPECT_EQ(m[1].str(), Sha384Integrity(res.body)) << c.name;
  }
  // The page must not name the CDN anywhere, not even as a fallback.
  EXPECT_EQ(page.find("cdn.jsdelivr.net"), std::string::npos);
  // Like the console's own scripts, they are for signed-in pages only.
  EXPECT_NE(front.Get("/xterm.js").status, 200);
}

// The cookie has no default, so each caller states whether the report comes from a signed-in page.
ClientResponse PostProblem(TestFront& front, const std::string& body, const std::string& cookie) {
  return front.Post("/api/terminal-library-problem", body, cookie);
}

TEST(TerminalLibrary, AReportIsLoggedOnceWithItsReason) {
  TestFront front;
  const std::string cookie = front.Cookie();
  // Capture has to be on before the first report, and the text is taken before it is switched off
  // again.
  log::SetCaptureForTesting(true);
  // In the raw string, \n stays two characters and becomes a line break only when the server
  // parses the JSON. The log is expected to show "line one", so a reason cannot split the entry
  // over two lines.
  ClientResponse first = PostProblem(
      front, R"({"page":"renderer","problems":[{"file":"xterm.js","reason":"HTTP 404"},{"file":"addon-fit.js","reason":"line\none"}]})",
      cookie);
  // Page, file and reason all differ from the first report, yet it adds no line: the limit is on
  // reports as such, not on equal ones. The sender still gets 204.
  ClientResponse again = PostProblem(front, R"({"page":"console","problems":[{"file":"xterm.css","reason":"HTTP 500"}]})", cookie);
  const std::string logged = log::TakeCapturedForTesting();
  log::SetCaptureForTesting(false);
  EXPECT_EQ(first.status, 204) << first.body;
  EXPECT_EQ(again.status, 204) << again.body;
  EXPECT_EQ(CountOf(logged, "terminal emulator"), 1u) << logged;
  EXPECT_NE(logged.find("headless renderer could not load the terminal emulator (xterm.js: HTTP 404; "
                        "addon-fit.js: line one)"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("HTTP 500"), std::string::npos) << logged;
}

TEST(TerminalLibrary, ConsolePageReportAndLongReasonsAreCut) {
  TestFront front;
  log::SetCaptureForTesting(true);
  // The 5000 characters are cut to 200. The closing bracket expected right after them shows that
  // nothing more of the reason follows.
  ClientResponse res = PostProblem(
      front, R"({"page":"console","problems":[{"file":"xterm.css","reason":")" + std::string(5000, 'x') + R"("}]})",
      front.Cookie());
  const std::string logged = log::TakeCapturedForTesting();
  log::SetCaptureForTesting(false);
  EXPECT_EQ(res.status, 204) << res.body;
  EXPECT_NE(logged.find("console page could not load the terminal emulator (xterm.css: " + std::string(200, 'x') + ")"),
            std::string::npos)
      << logged;
  // Searches the whole captured text, so the uncut reason may not turn up in another line either.
  EXPECT_EQ(logged.find(std::string(201, 'x')), std::string::npos);
}

TEST(TerminalLibrary, RefusedReportsLogNothing) {
  TestFront front;
  const std::string cookie = front.Cookie();
  struct Case {
    std::string body, cookie;
    int status;
  };
  const std::string good = R"({"page":"console","problems":[{"file":"xterm.js","reason":"HTTP 404"}]})";
  // The first row is a well-formed report without a cookie, so its 401 comes from the missing
  // sign-in. The others are signed in and fail on their content: not an object, a page or file
  // name that is not accepted, a missing or empty list, or entries of the wrong type.
  const Case cases[] = {
      {good, "", 401},
      {"", cookie, 400},
      {"[]", cookie, 400},
      {R"({"page":"other","problems":[{"file":"xterm.js","reason":"x"}]})", cookie, 400},
      {R"({"problems":[{"file":"xterm.js","reason":"x"}]})", cookie, 400},
      {R"({"page":"console","problems":[]})", cookie, 400},
      {R"({"page":"console"})", cookie, 400},
      {R"({"page":"console","problems":[{"file":"../etc/passwd","reason":"x"}]})", cookie, 400},
      {R"({"page":"console","problems":[{"file":"xterm.js","reason":7}]})", cookie, 400},
      {R"({"page":"console","problems":["xterm.js"]})", cookie, 400},
      {R"({"page":"console","problems":[{"file":"xterm.js"},{"file":"xterm.js"},{"file":"xterm.js"},{"file":"xterm.js"}]})",
       cookie, 400},
  };
  // One capture spans all refusals and the GET below, so a line from any of them is noticed.
  log::SetCaptureForTesting(true);
  for (const Case& c : cases) {
    ClientResponse res = PostProblem(front, c.body, c.cookie);
    EXPECT_EQ(res.status, c.status) << c.body;
  }
  // Sent with a valid cookie, so that the method is what gets refused.
  ClientResponse get = front.Get("/api/terminal-library-problem", cookie);
  const std::string logged = log::TakeCapturedForTesting();
  log::SetCaptureForTesting(false);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(logged.find("terminal emulator"), std::string::npos) << logged;
  // Refusals do not use up the one line a real report gets.
  log::SetCaptureForTesting(true);
  // This must be the same front that refused the reports above; a new one would prove nothing
  // about them.
  EXPECT_EQ(PostProblem(front, good, cookie).status, 204);
  const std::string after = log::TakeCapturedForTesting();
  log::SetCaptureForTesting(false);
  EXPECT_NE(after.find("console page could not load the terminal emulator (xterm.js: HTTP 404)"), std::string::npos)
      << after;
}

}  // namespace
}  // namespace kivo::httpapi
