/*
 * Drives the HTTP client against a small loopback server and checks both what was sent and what
 * came back. The server runs on its own thread, takes one scripted reply per connection and
 * records the request, so the number of recorded requests tells how many tries were made. It
 * closes each connection after use, which forces a new one for the next try. Further tests end a
 * request through its context, set a proxy that must be ignored, and hold locks under which a
 * request has to end the process.
 */
#include "common/http_client.h"
#include "common/http_retry.h"
#include "common/mutex.h"
#include "common/request_free_lock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace kivo {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP/1.1 server answering one canned reply per connection, in order.
// An empty reply closes the connection without answering; "hang" never answers.
class CannedServer {
 public:
  explicit CannedServer(std::vector<std::string> replies) : replies_(replies.begin(), replies.end()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, and getsockname below reads back which one it
    // was.
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and the port is known. A client that connects before
    // the first accept waits in the listen queue.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: shutdown wakes a blocked accept, join waits for the thread to leave, and
  // only then is the descriptor closed, so its number cannot be reused while the thread still
  // works with it. After a failed bind no thread was started, hence the joinable test.
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, because the server thread may append at the same time.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  // Reads until the headers and the announced body are complete. The target stays at npos until
  // the blank line is found; then a 100-byte head with a body of 16 sets it to 100 + 4 + 16 = 120.
  // If the peer closes first, whatever has arrived is returned.
  static std::string ReadRequest(int c) {
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || req.size() < need) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      auto end = req.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t body = 0;
        // Header names ignore case, so the search runs on a lowered copy while the recorded
        // request keeps its spelling.
        std::string head = req.substr(0, end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto cl = head.find("content-length:");
        // 15 is the length of "content-length:"; stoul skips the space after it and stops at the
        // line end.
        if (cl != std::string::npos) body = std::stoul(head.substr(cl + 15));
        need = end + 4 + body;
      }
    }
    return req;
  }

  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Reached when the destructor shuts the listening socket down.
      if (c < 0) return;
      std::string reply;
      {
        // Replies are matched to connections in order of arrival. Once the script is used up the
        // reply stays empty, and the connection is closed without an answer.
        std::lock_guard<std::mutex> lk(mu_);
        if (!replies_.empty()) {
          reply = replies_.front();
          replies_.pop_front();
        }
      }
      std::string req = ReadRequest(c);
      {
        // Recorded before the reply goes out, so a client that has its answer is sure to find its
        // request in the list.
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(req);
      }
      if (reply == "hang") {
        // Hold the connection until the client gives up.
        char b;
        // Anything further is thrown away; the loop ends when the client closes its side or the
        // read fails.
        while (::recv(c, &b, 1, 0) > 0) {
        }
      } else if (!reply.empty()) {
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destroying thread sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  // Guards both the remaining replies and the recorded requests.
  std::mutex mu_;
  std::deque<std::string> replies_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Extra headers must each end in CRLF, since the next CRLF closes the header block. The reason
// phrase is a bare "X", so a proper phrase seen in a test cannot have come from the server.
std::string Reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

HttpRequest Get(const std::string& url) {
  HttpRequest r;
  r.method = "GET";
  r.url = url;
  return r;
}

TEST(HttpClientTest, SendsMethodHeadersAndBody) {
  CannedServer srv({Reply(200, "{\"code\":0}", "X-Trace: abc\r\nContent-Type: application/json\r\n")});
  HttpRequest req;
  req.method = "POST";
  req.url = srv.Url("/open-apis/im/v1/messages?receive_id_type=chat_id");
  req.headers = {{"Authorization", "Bearer t-123"}, {"Content-Type", "application/json; charset=utf-8"}};
  req.body = "{\"text\":\"你好\"}";
  auto r = HttpDo(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"code\":0}");
  // The header was sent as "X-Trace", so this lookup also shows that case is ignored.
  EXPECT_EQ(HeaderValue(*r, "x-trace"), "abc");
  EXPECT_EQ(HeaderValue(*r, "Content-Type"), "application/json");
  EXPECT_EQ(HeaderValue(*r, "missing"), "");

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& seen = reqs[0];
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(seen.rfind("POST /open-apis/im/v1/messages?receive_id_type=chat_id HTTP/1.1\r\n", 0), 0u)
      << seen;
  EXPECT_NE(seen.find("\r\nAuthorization: Bearer t-123\r\n"), std::string::npos);
  EXPECT_NE(seen.find("\r\n\r\n{\"text\":\"你好\"}"), std::string::npos);
  // With an Expect header a client may hold the body back until it gets a "100 Continue", which
  // this server does not send.
  EXPECT_EQ(seen.find("Expect:"), std::string::npos);
}

TEST(HttpClientTest, StatusIsAResponseNotAnError) {
  CannedServer srv({Reply(404, "404 page not found\n")});
  auto r = HttpDo(Get(srv.Url("/nope")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
}

TEST(HttpClientTest, TransportFailuresAreErrors) {
  {
    CannedServer srv({""});  // closes without a reply
    auto r = HttpDo(Get(srv.Url("/x")));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("GET " + srv.Url("/x")), std::string::npos);
  }
  {
    CannedServer srv({"hang"});
    HttpRequest req = Get(srv.Url());
    req.timeout = 200ms;
    EXPECT_FALSE(HttpDo(req).ok());
  }
  HttpRequest bad = Get("http://127.0.0.1:1/");
  bad.headers = {{"X-Injected", "a\r\nHost: evil"}};
  EXPECT_FALSE(HttpDo(bad).ok());
  EXPECT_FALSE(HttpDo(Get("file:///etc/passwd")).ok());
}

// The caller's context ends an exchange the server never answers, long
// before the exchange's own limit; a context that ended before sends nothing.
TEST(HttpClientTest, TheCallersContextEndsTheExchange) {
  CannedServer server({"hang"});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  HttpRequest req = Get(server.Url("/held"));
  req.timeout = 10min;
  req.ctx = ctx;
  std::thread canceller([&, c = cancel] {
    // Once the request has arrived.
    while (server.Requests().empty()) std::this_thread::sleep_for(5ms);
    c();
  });
  auto resp = HttpDo(req);
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(Context::ErrCanceled())) << resp.error().message();
  EXPECT_NE(resp.error().message().find("GET " + server.Url("/held")), std::string::npos) << resp.error().message();

  CannedServer untouched({Reply(200, "never")});
  // The request still carries the cancelled context; only the address changes.
  req.url = untouched.Url();
  auto ended = HttpDo(req);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().Is(Context::ErrCanceled()));
  EXPECT_TRUE(untouched.Requests().empty());
}

TEST(HttpClientTest, LoopbackBypassesAProxy) {
  CannedServer srv({Reply(200, "direct")});
  // A proxy that does not exist: using it would fail the request.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  // Names an unrelated host, so the bypass cannot be owed to this variable.
  setenv("no_proxy", "example.com", 1);
  auto r = HttpDo(Get(srv.Url()));
  // Cleared before the first assertion, which could leave the test early and let the settings leak
  // into later ones.
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "direct");
}

TEST(HttpClientTest, RetryPolicy) {
  struct Case {
    std::vector<std::string> replies;
    // Requests the server must have seen. The "never" replies would be served if there were one
    // try too many.
    size_t tries;
    bool ok;
    // 0 marks a failure without any response, where there is no status line to compare.
    int status;
  } cases[] = {
      {{Reply(500, "a"), Reply(500, "b"), Reply(200, "c")}, 3, true, 200},
      {{Reply(429, "a"), Reply(200, "b")}, 2, true, 200},
      {{"", "", Reply(200, "ok")}, 3, true, 200},  // transport errors retried too
      // The last failure is the outcome: its status line and body.
      {{Reply(503, "a"), Reply(502, "b"), Reply(500, "c"), Reply(200, "never")}, 3, false, 500},
      {{"", "", "", Reply(200, "never")}, 3, false, 0},
      {{Reply(400, "bad"), Reply(200, "never")}, 1, true, 400},  // a client error is final
      {{Reply(200, "first")}, 1, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tries);
    CannedServer srv(c.replies);
    auto r = HttpDoWithRetry(Get(srv.Url()));
    EXPECT_EQ(srv.Requests().size(), c.tries);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->status, c.status);
    } else if (c.status != 0) {
      // The phrase is derived from the code 500, as the server sent only "X". The body "c" belongs
      // to the third reply, so the earlier 503 and 502 leave no trace.
      EXPECT_EQ(r.error().message(), "500 Internal Server Error: c");
    }
  }
}


// A request made while the thread holds a lock that no platform request may
// be made under (a session's lock, the notifier's card-state lock) ends the
// process, in every build but Release; under any other lock, or once the
// lock is let go, the request goes out.
TEST(HttpClientDeathTest, ARequestUnderARequestFreeLockEndsTheProcess) {
  if (!kLockChecks) GTEST_SKIP() << "Release builds do not count the locks";
  // The server thread is already running at each death check. This style runs the test binary
  // afresh for the child instead of carrying on from a bare fork, which is risky with several
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  // One reply for each of the three requests at the end that are meant to succeed.
  CannedServer server({ok, ok, ok});
  HttpRequest req;
  req.method = "PATCH";
  req.url = server.Url("/open-apis/im/v1/messages/om_1");
  req.timeout = 5s;
  Mutex sessionLock{kRequestFree};
  Mutex cardState{kRequestFree};
  // Made without the mark, so holding it does not count.
  Mutex other;
  // A regular expression, hence the escaped parentheses. The port is left open because the child
  // process starts a server of its own.
  const char* fired = "platform request made while 1 request-free lock\\(s\\) held: PATCH http://127.0.0.1:[0-9]+/open-apis/im/v1/messages/om_1";

  EXPECT_DEATH(
      {
        MutexLock lk(sessionLock);
        (void)HttpDo(req);
      },
      fired);
  EXPECT_DEATH(
      {
        MutexLock lk(cardState);
        (void)HttpDo(req);
      },
      fired);
  // Both held, one inside the other: the count says two.
  EXPECT_DEATH(
      {
        MutexLock outer(sessionLock);
        MutexLock inner(cardState);
        (void)HttpDo(req);
      },
      "2 request-free lock");

  struct Case {
    const char* name;
    std::function<Result<HttpResponse>()> request;
  };
  const Case cases[] = {
      {"under another lock",
       [&] {
         MutexLock lk(other);
         return HttpDo(req);
       }},
      {"the session lock let go first",
       [&] {
         MutexLock lk(sessionLock);
         // The guard is still in scope during the request: what counts is whether the lock is
         // held, not whether its guard exists.
         lk.Unlock();
         return HttpDo(req);
       }},
      {"the card-state lock let go first",
       [&] {
         MutexLock lk(cardState);
         lk.Unlock();
         return HttpDo(req);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.request();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->body, "ok");
    EXPECT_EQ(RequestFreeLocksHeld(), 0);
  }
  // Just the three permitted requests arrived here, none from the death checks.
  EXPECT_EQ(server.Requests().size(), 3u);
}

}  // namespace
}  // namespace kivo
