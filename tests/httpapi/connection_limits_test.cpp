// Connections are bounded: in time while a header arrives or a keep-alive
// connection idles, and in number, with a share kept for loopback peers.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpapi/connection_cap.h"
#include "httpapi/http_server.h"
#include "test_client.h"

namespace kivo::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

void Ok(const Request&, ResponseWriter& w) { w.Write("ok"); }

TEST(ConnectionCap, StaysBelowTheOpenFileLimitAndKeepsRoomForLoopback) {
  struct Case {
    size_t wanted;
    uint64_t open_files;
    size_t total, remote;
  };
  const Case cases[] = {
      {1024, 1 << 20, 1024, 896}, {1024, 256, 192, 168}, {1024, 1024, 768, 672},
      {1024, 100, 50, 44},        {4, 1 << 20, 4, 3},     {1, 1 << 20, 1, 1},
  };
  for (const Case& c : cases) {
    ConnectionCap cap = ConnectionCapFor(c.wanted, c.open_files);
    EXPECT_EQ(cap.total, c.total) << c.wanted << "/" << c.open_files;
    EXPECT_EQ(cap.remote, c.remote) << c.wanted << "/" << c.open_files;
  }

  // A flood from elsewhere fills its share; loopback peers still get in.
  const ConnectionCap cap = ConnectionCapFor(1024, 256);
  EXPECT_TRUE(AdmitConnection(cap, cap.remote - 1, cap.remote - 1, false));
  EXPECT_FALSE(AdmitConnection(cap, cap.remote, cap.remote, false));
  EXPECT_TRUE(AdmitConnection(cap, cap.remote, cap.remote, true));
  EXPECT_TRUE(AdmitConnection(cap, cap.total - 1, cap.remote, true));
  EXPECT_FALSE(AdmitConnection(cap, cap.total, cap.remote, true));
  EXPECT_FALSE(AdmitConnection(cap, cap.total, 0, true));
}

TEST(ConnectionLimits, PastTheCapANewConnectionGets503) {
  HttpServerOptions options;
  options.max_connections = 4;
  auto http = testing::ServeLoopback(Ok, options);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConnection>(http->Port()));
    // Served: each answers, and stays open for its next request.
    ASSERT_TRUE(idle.back()->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(idle.back()->ReadUntil("ok").find("HTTP/1.1 200"), std::string::npos) << i;
  }
  RawConnection over(http->Port());
  std::string got = over.ReadAll();
  EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
  EXPECT_TRUE(over.ended());

  // One of them leaves: a new connection is served again.
  idle.front()->Close();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    RawConnection next(http->Port());
    ASSERT_TRUE(next.Write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    served = next.ReadAll().rfind("HTTP/1.1 200", 0) == 0;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(ConnectionLimits, SlowHeadersAndIdleConnectionsAreClosed) {
  HttpServerOptions options;
  options.header_timeout = 200ms;
  options.idle_timeout = 300ms;
  auto http = testing::ServeLoopback(Ok, options);
  struct Case {
    const char* what;
    std::string first;  // sent at once
    bool answered;      // a full request is in it
  };
  const Case cases[] = {
      {"nothing sent", "", false},
      {"half a header", "GET / HTTP/1.1\r\nHo", false},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"half a second header", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HT", true},
      {"a declared body never sent", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    RawConnection raw(http->Port());
    if (!c.first.empty()) {
      ASSERT_TRUE(raw.Write(c.first)) << c.what;
    }
    // The receive time-out of the test client is 10 s: the server's end comes first.
    std::string got = raw.ReadAll();
    EXPECT_TRUE(raw.ended()) << c.what;
    EXPECT_EQ(got.find("HTTP/1.1 200") == 0, c.answered) << c.what << ": " << got;
  }

  // A header that arrives in pieces, all within the limit, is served. Its own
  // server has a limit far above the pauses, so a loaded machine cannot turn
  // the pauses into a time-out.
  HttpServerOptions roomy = options;
  roomy.header_timeout = 10s;
  auto patient = testing::ServeLoopback(Ok, roomy);
  RawConnection slow(patient->Port());
  for (const char* part : {"GET / HTTP/1.1\r\n", "Host: x\r\n", "\r\n"}) {
    ASSERT_TRUE(slow.Write(part));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(slow.ReadUntil("ok").find("HTTP/1.1 200"), std::string::npos);
}

}  // namespace
}  // namespace kivo::httpapi
