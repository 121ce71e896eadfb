// Which requests a page of another origin may have sent, and which Host
// values name this machine.

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "httpapi/peer.h"
#include "httpapi/request_origin.h"
#include "test_front.h"

namespace kivo::httpapi {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Builds a request in memory, without a server. Fields are added one by one instead of set, so a
// name given twice stays twice, which the case with two Origins needs.
Request Make(const std::string& method, const Fields& fields) {
  Request r;
  r.method = method;
  r.target = r.path = r.raw_path = "/api/sessions";
  for (const auto& [k, v] : fields) r.headers.Add(k, v);
  return r;
}

// The verdict names the reason for a refusal, so the table tells a foreign Origin, a null one and
// a cross-site fetch apart instead of expecting a plain yes or no.
TEST(RequestOrigin, OnlyTheFrontsOwnOriginMayChangeState) {
  struct Case {
    const char* what;
    std::string method;
    Fields fields;
    ForeignRequest want;
  };
  const Case cases[] = {
      {"no Origin: a script or hook", "POST", {{"Host", "127.0.0.1:8080"}}, ForeignRequest::kNone},
      {"own origin", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}, ForeignRequest::kNone},
      {"host compared without case", "DELETE", {{"Host", "LocalHost:8080"}, {"Origin", "http://localhost:8080"}},
       ForeignRequest::kNone},
      {"default port written or not", "PATCH", {{"Host", "kivo.test"}, {"Origin", "http://kivo.test:80"}},
       ForeignRequest::kNone},
      {"IPv6 literal", "POST", {{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}}, ForeignRequest::kNone},
      {"the browser's own word", "POST",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}},
       ForeignRequest::kNone},
      {"typed into the address bar", "POST", {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "none"}},
       ForeignRequest::kNone},
      {"another port of loopback", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:3000"}},
       ForeignRequest::kOtherOrigin},
      {"another loopback name", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://localhost:8080"}},
       ForeignRequest::kOtherOrigin},
      {"a rebound name", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example:8080"}},
       ForeignRequest::kOtherOrigin},
      {"another scheme", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "https://127.0.0.1:8080"}},
       ForeignRequest::kOtherOrigin},
      {"default port of another scheme", "POST", {{"Host", "kivo.test"}, {"Origin", "http://kivo.test:443"}},
       ForeignRequest::kOtherOrigin},
      {"a suffix of the host", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080.evil.example"}},
       ForeignRequest::kOtherOrigin},
      {"user information", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil@127.0.0.1:8080"}},
       ForeignRequest::kOtherOrigin},
      {"a path after the origin", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080/x"}},
       ForeignRequest::kOtherOrigin},
      {"not an origin", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "127.0.0.1:8080"}},
       ForeignRequest::kOtherOrigin},
      {"empty Origin", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", ""}}, ForeignRequest::kOtherOrigin},
      {"one of two Origins foreign", "POST",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}, {"Origin", "http://evil.example"}},
       ForeignRequest::kOtherOrigin},
      {"no Host to compare with", "POST", {{"Origin", "http://127.0.0.1:8080"}}, ForeignRequest::kOtherOrigin},
      {"a name that begins like an address is its own", "POST",
       {{"Host", "127.0.0.1.nip.io:8080"}, {"Origin", "http://127.0.0.1.nip.io:8080"}}, ForeignRequest::kNone},
      {"and is not the address", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1.nip.io:8080"}},
       ForeignRequest::kOtherOrigin},
      {"a trailing slash", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080/"}},
       ForeignRequest::kOtherOrigin},
      {"a port out of range", "POST", {{"Host", "kivo.test:65616"}, {"Origin", "http://kivo.test:80"}},
       ForeignRequest::kOtherOrigin},
      {"null", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, ForeignRequest::kNullOrigin},
      {"same-site with its own origin", "POST",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-site"}},
       ForeignRequest::kCrossSiteFetch},
      {"cross-site without Origin", "PUT", {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "Cross-Site"}},
       ForeignRequest::kCrossSiteFetch},
      {"a read is never judged", "GET", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}},
       ForeignRequest::kNone},
      {"nor a HEAD", "HEAD", {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}}, ForeignRequest::kNone},
      {"nor a preflight", "OPTIONS", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, ForeignRequest::kNone},
      {"a WebSocket upgrade is", "GET",
       {{"Host", "127.0.0.1:8080"}, {"Upgrade", "websocket"}, {"Origin", "http://127.0.0.1:3000"}},
       ForeignRequest::kOtherOrigin},
      {"an upgrade from the own page", "GET",
       {{"Host", "127.0.0.1:8080"}, {"Upgrade", "WebSocket"}, {"Origin", "http://127.0.0.1:8080"}},
       ForeignRequest::kNone},
  };
  for (const Case& c : cases) {
    // Only the method and the header fields differ between cases; the path is the same fixed one
    // throughout.
    EXPECT_EQ(CheckRequestOrigin(Make(c.method, c.fields)), c.want) << c.what;
  }
}

// The table combines fixed names with values read from the running machine, so its length differs
// from host to host.
TEST(RequestOrigin, HostsThatNameThisMachine) {
  // The zeroed buffer and the length of one less leave a final zero byte, even if the system cuts
  // a long name without ending it.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  const std::string own = name;
  struct Case {
    std::string host;
    bool want;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:8080", true},
      {"127.0.0.1", true},
      {"127.1.2.3:1", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"localhost:8080", true},
      {"LOCALHOST", true},
      {"localhost.:8080", true},
      {"kivo.localhost:8080", true},
      {own + ":8080", true},
      {"evil.example:8080", false},
      {"evil.example", false},
      {"localhost.evil.example:8080", false},
      {"127.0.0.1.nip.io:8080", false},
      {"evillocalhost:8080", false},
      {"8.8.8.8:8080", false},
      {"127.0.0.1:80x", false},
      {"127.0.0.1:", false},
      {"[::1", false},
      {"", false},
      {own + ".evil.example", false},
  };
  // Addresses held by this machine's interfaces count as well. They are known only at run time, so
  // they are appended here.
  for (const std::string& address : testing::OwnInterfaceAddresses()) {
    // A colon in the address marks IPv6, which needs brackets to keep its own colons apart from
    // the one before the port.
    cases.push_back({address.find(':') == std::string::npos ? address + ":8080" : "[" + address + "]:8080", true});
  }
  for (const Case& c : cases) {
    // The host is printed on failure because the appended cases carry no label.
    EXPECT_EQ(IsThisMachineHost(c.host), c.want) << c.host;
  }
}

}  // namespace
}  // namespace kivo::httpapi
