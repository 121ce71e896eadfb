// The body of a request is read after its header, by the handler, with the
// handler's own cap: a refusal comes before the body is taken in.

#include <string>

#include <gtest/gtest.h>

#include "httpapi/http_server.h"
#include "httpapi/request_body.h"
#include "test_client.h"
#include "test_front.h"

namespace kivo::httpapi {
namespace {

using testing::RawConnection;

// A route that refuses without reading, one that reads with a 1 KiB cap, and
// one that reads the whole body.
void Routes(const Request& r, ResponseWriter& w) {
  if (r.path == "/refuse") {
    w.WriteHeader(401);
    return w.Write("no");
  }
  auto body = ReadRequestBody(r, r.path == "/capped" ? 1024 : kNoBodyCap);
  if (!body) {
    w.WriteHeader(400);
    return w.Write(body.error().message());
  }
  w.Write("got " + std::to_string(body->size()));
}

TEST(RequestBody, RefusedBeforeTheBodyIsSentAndTheConnectionCloses) {
  auto http = testing::ServeLoopback(Routes);
  struct Case {
    const char* what;
    std::string head;
    std::string status;
    std::string body;
  };
  // Each body is announced far larger than what is ever sent: an answer at all
  // shows that the server did not wait to read it.
  const Case cases[] = {
      {"refused unread", "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 32505856\r\n\r\n",
       "HTTP/1.1 401", "no"},
      {"declared over the cap",
       "POST /capped HTTP/1.1\r\nHost: x\r\nContent-Length: 32505856\r\n\r\n", "HTTP/1.1 400",
       "http: request body too large"},
      {"chunked past the cap",
       "POST /capped HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(2048, 'x') + "\r\n",
       "HTTP/1.1 400", "http: request body too large"},
      {"100-continue never granted",
       "POST /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 32505856\r\n\r\n",
       "HTTP/1.1 401", "no"},
  };
  for (const Case& c : cases) {
    RawConnection raw(http->Port());
    ASSERT_TRUE(raw.Write(c.head)) << c.what;
    ASSERT_TRUE(raw.Write(std::string(4096, 'y'))) << c.what;
    std::string got = raw.ReadAll();  // ends only when the server closes
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.what << ": " << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << c.what << ": " << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.what << ": " << got;
    EXPECT_EQ(got.substr(got.size() - std::min(got.size(), c.body.size())), c.body)
        << c.what << ": " << got;
  }
}

TEST(RequestBody, ReadWithinTheCapKeepsTheConnection) {
  auto http = testing::ServeLoopback(Routes);
  RawConnection raw(http->Port());
  // Read whole, after a granted 100-continue; then a small body the route
  // never reads, dropped so that the third request is still served.
  ASSERT_TRUE(raw.Write("POST /capped HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                        "Content-Length: 1024\r\n\r\n"));
  EXPECT_NE(raw.ReadUntil("100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  ASSERT_TRUE(raw.Write(std::string(1024, 'x')));
  ASSERT_TRUE(raw.Write("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  ASSERT_TRUE(raw.Write("GET /whole HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got = raw.ReadAll();
  EXPECT_NE(got.find("got 1024"), std::string::npos) << got;
  EXPECT_NE(got.find("HTTP/1.1 401"), std::string::npos) << got;
  EXPECT_NE(got.find("got 0"), std::string::npos) << got;
}

TEST(RequestBody, TheGateRefusesAnUploadBeforeItsBody) {
  testing::TestFront front;
  RawConnection raw(front.Port());
  ASSERT_TRUE(raw.Write("POST /api/sessions/sess-1/uploads HTTP/1.1\r\nHost: x\r\n"
                        "Content-Type: multipart/form-data; boundary=b\r\n"
                        "Content-Length: 32505856\r\n\r\n--b\r\n"));
  std::string got = raw.ReadAll();
  EXPECT_EQ(got.rfind("HTTP/1.1 401", 0), 0u) << got;
  EXPECT_NE(got.find("请先输入访问密码"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
}

TEST(RequestBody, InMemoryRequestsObeyTheCap) {
  struct Case {
    std::string body;
    size_t cap;
    bool ok;
  };
  const Case cases[] = {
      {"", 4, true}, {"abcd", 4, true}, {"abcde", 4, false}, {std::string(70000, 'a'), kNoBodyCap, true},
  };
  for (const Case& c : cases) {
    Request r;
    r.body = c.body;
    auto got = ReadRequestBody(r, c.cap);
    EXPECT_EQ(got.ok(), c.ok) << c.body.size() << " cap " << c.cap;
    if (got.ok()) {
      EXPECT_EQ(*got, c.body);
    } else {
      EXPECT_TRUE(got.error().Is(ErrBodyTooLarge()));
    }
  }
}

}  // namespace
}  // namespace kivo::httpapi
