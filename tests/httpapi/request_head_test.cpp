// What the server makes of a request's header before any handler runs, and
// of an answer's header before it is sent: raw requests over loopback.

#include <string>

#include <gtest/gtest.h>

#include "httpapi/http_server.h"
#include "test_client.h"

namespace kivo::httpapi {
namespace {

using testing::RawConnection;

// Each case sends its request and then a plain GET on the same connection. Whether that second
// request is answered shows if the server kept the connection open.
TEST(RequestHead, Table) {
  auto http = testing::ServeLoopback([](const Request& r, ResponseWriter& w) {
    if (r.path == "/long-redirect") {
      // A 70000-byte Location makes the answer's header too long to send, so the client gets a 500
      // in place of the 303.
      w.header().Set("Location", "/" + std::string(70000, 'a'));
      w.WriteHeader(303);
      return;
    }
    w.Write("ok " + r.headers.Get("X-A"));
  });
  // 63 << 10 is 64512 bytes and 64 << 10 is 65536, which puts the two fields on either side of the
  // 64 KiB mark.
  const std::string field63(63 << 10, 'v');
  const std::string field64(64 << 10, 'v');
  struct Case {
    const char* what;
    std::string request;
    std::string status;  // the answer's first line begins so
    std::string body;    // the answer ends so
    bool closes;
  };
  // Refused heads close the connection, as does HTTP/1.0 without keep-alive. The overlong answer
  // does not: its request was read whole, so the next one can still be served.
  const Case cases[] = {
      {"a field just below 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-B: " + field63 + "\r\n\r\n",
       "HTTP/1.1 200", "ok ", false},
      {"a field of 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-B: " + field64 + "\r\n\r\n",
       "HTTP/1.1 431", "431 Request Header Fields Too Large", true},
      {"a path of 64 KiB", "GET /" + field64 + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414",
       "414 URI Too Long", true},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\nX-A: 1\n\n", "HTTP/1.1 200", "ok 1", false},
      {"mixed line ends", "GET / HTTP/1.1\r\nHost: x\nX-A: 2\r\n\n", "HTTP/1.1 200", "ok 2", false},
      {"a blank line first", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", "ok ", false},
      {"no Host", "GET / HTTP/1.1\r\nX-A: 1\r\n\r\n", "HTTP/1.1 400",
       "400 Bad Request: missing required Host header", true},
      {"no Host in HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200", "ok ", true},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400",
       "400 Bad Request: too many Host headers", true},
      {"gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501",
       "Unsupported transfer encoding", true},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501", "Unsupported transfer encoding", true},
      {"identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
       "HTTP/1.1 501", "Unsupported transfer encoding", true},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 200", "ok ", false},
      {"an answer whose header is too long", "GET /long-redirect HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 500", "500 Internal Server Error: response header too large\n", false},
  };
  for (const Case& c : cases) {
    RawConnection raw(http->Port());
    ASSERT_TRUE(raw.Write(c.request)) << c.what;
    // A second request on the same connection is answered only when the
    // first did not close it.
    ASSERT_TRUE(raw.Write("GET / HTTP/1.1\r\nHost: x\r\nX-A: next\r\nConnection: close\r\n\r\n") ||
                c.closes)
        << c.what;
    // Returns once the server closes, either after the first answer or after the second request,
    // which asks for Connection: close.
    std::string got = raw.ReadAll();
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.what << ": " << got.substr(0, 200);
    // Searching from index 1 skips the status line at index 0, so a hit is the start of the second
    // answer. With no hit, first_end is npos and substr takes all of the text.
    const size_t first_end = got.find("HTTP/1.", 1);
    const std::string first = got.substr(0, first_end);
    // Compares only the tail of the first answer. The min keeps the subtraction from wrapping
    // below zero when the answer is shorter than the expected body.
    EXPECT_EQ(first.substr(first.size() - std::min(first.size(), c.body.size())), c.body)
        << c.what << ": " << first.substr(0, 300);
    EXPECT_EQ(first_end == std::string::npos, c.closes) << c.what << ": " << got.substr(0, 300);
    // No part of the oversized redirect may reach the client, not even ahead of the 500.
    EXPECT_EQ(got.find("Location: /aaaa"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace kivo::httpapi
