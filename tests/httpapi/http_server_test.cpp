/*
 * Runs a real HttpServer on a loopback port and checks it from the client's side: request parsing,
 * body limits, header cleaning, streaming, request contexts and shutdown. Serve starts a server
 * around a handler, and the tests reach it through a parsing client or a raw connection where
 * exact bytes or the end of the stream matter. Handlers run on other threads than the test, so
 * semaphores fix the order of events and mutexes or atomics guard shared results. State that a
 * handler captures by reference is declared before the server, so it is destroyed after it.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/context.h"
#include "httpapi/connection.h"
#include "httpapi/http_server.h"
#include "httpapi/request_body.h"
#include "test_client.h"

namespace kivo::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::ClientRequest;
using testing::ClientResponse;
using testing::Fetch;
using testing::Get;
using testing::RawConnection;
using testing::TestClient;

// Port 0 lets the system pick a free port, which the tests read back with Port(), so tests running
// side by side do not collide.
std::unique_ptr<HttpServer> Serve(Handler h, HttpServerOptions options = {}) {
  auto http = HttpServer::Listen("127.0.0.1", 0, std::move(h), std::move(options));
  EXPECT_TRUE(http.ok()) << http.error().message();
  if (!http.ok()) return nullptr;
  (*http)->Start();
  return std::move(*http);
}

// A deadline far beyond what these shutdowns need, so an error means that something was awaited
// that should not have been.
HttpServer::Clock::time_point Later() { return HttpServer::Clock::now() + 30s; }

TEST(HttpServer, RequestFieldsOverOneKeepAliveConnection) {
  std::mutex mu;
  std::vector<Request> seen;
  auto http = Serve([&](const Request& r, ResponseWriter& w) {
    // The handler reads the body through ReadRequestBody and stores it in the recorded copy, since
    // the checks run after the request is over.
    auto body = ReadRequestBody(r, kNoBodyCap);
    {
      std::lock_guard lk(mu);
      seen.push_back(r);
      seen.back().body = body.value_or("");
    }
    w.Write("ok:" + body.value_or(""));
  });
  TestClient client(http->Port());
  ClientRequest first;
  first.target = "/p%20q/%E4%BC%9A?x=1&y=%20";
  first.headers = {{"X-Thing", "value"}, {"Cookie", "a=1"}, {"Cookie", "b=2"}};
  ClientResponse r1 = client.Send(first);
  ClientRequest second;
  second.method = "POST";
  second.target = "/post";
  second.body = "hello";
  ClientResponse r2 = client.Send(second);
  ASSERT_EQ(r1.status, 200) << r1.error;
  ASSERT_EQ(r2.status, 200) << r2.error;
  EXPECT_EQ(r2.body, "ok:hello");

  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  const Request& a = seen[0];
  EXPECT_EQ(a.method, "GET");
  EXPECT_EQ(a.target, "/p%20q/%E4%BC%9A?x=1&y=%20");
  // The path is percent-decoded, and the three bytes E4 BC 9A become one UTF-8 character. The raw
  // path keeps the text as it was sent, and neither contains the query.
  EXPECT_EQ(a.path, "/p q/会");
  EXPECT_EQ(a.raw_path, "/p%20q/%E4%BC%9A");
  EXPECT_EQ(a.raw_query, "x=1&y=%20");
  EXPECT_EQ(a.QueryValue("y"), " ");
  EXPECT_EQ(a.headers.Get("x-thing"), "value");
  // Header names match whatever their case, and repeated headers stay separate values in the order
  // they were sent.
  EXPECT_EQ(a.headers.Values("COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(a.peer.rfind("127.0.0.1:", 0), 0u) << a.peer;
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "hello");
  // The peer includes the client's port, so equal peers show that the connection was reused.
  EXPECT_EQ(seen[1].peer, a.peer) << "both requests came over one connection";
}

TEST(HttpServer, BodyLimits) {
  HttpServerOptions options;
  options.max_body_bytes = 1024;
  // Chosen per request from its head, and it takes precedence over max_body_bytes: 3000 bytes pass
  // on /big although the general limit is 1024.
  options.body_limit = [](const Request& head) -> uint64_t {
    return head.path == "/big" ? 4096 : 1024;
  };
  auto http = Serve(
      [](const Request& r, ResponseWriter& w) {
        w.Write(std::to_string(ReadRequestBody(r, kNoBodyCap).value_or("").size()));
      },
      options);
  struct Case {
    std::string target;
    size_t size;
    bool chunked;
    int status;
  };
  // The limit is inclusive: 1024 bytes pass and 1025 do not. A chunked body declares no total
  // length, so its 2048 bytes can only be found too many while they are read, yet the answer is
  // the same 413.
  const Case cases[] = {
      {"/small", 1024, false, 200}, {"/small", 1025, false, 413}, {"/small", 1024, true, 200},
      {"/small", 2048, true, 413},  {"/big", 3000, false, 200},   {"/big", 5000, false, 413},
  };
  for (const Case& c : cases) {
    ClientRequest req;
    req.method = "POST";
    req.target = c.target;
    req.body = std::string(c.size, 'x');
    req.chunked = c.chunked;
    ClientResponse res = Fetch(http->Port(), req);
    ASSERT_TRUE(res.error.empty()) << c.target << " " << c.size << ": " << res.error;
    EXPECT_EQ(res.status, c.status) << c.target << " " << c.size << " chunked=" << c.chunked;
    if (c.status == 413) {
      EXPECT_EQ(res.body, "{\"error\":\"http: request body too large\"}\n");
      EXPECT_EQ(res.Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(res.body, std::to_string(c.size));
    }
  }
}

TEST(HttpServer, HeaderValuesNeverCarryLineBreaks) {
  auto http = Serve([](const Request&, ResponseWriter& w) {
    // Each carriage return and each line feed becomes one space, so this value arrives with two
    // spaces after the a, and the Location value below with one. The rest of the text stays inside
    // the same header.
    w.header().Set("X-Test", "a\r\nX-Injected: 1");
    w.header().Set("Location", "/x\nSet-Cookie: evil=1");
    // A space is not allowed in a header name, so the whole header is dropped, not repaired.
    w.header().Set("Bad Name", "dropped");
    w.WriteHeader(200);
    w.header().Set("X-Late", "after the status");
  });
  ClientResponse res = Get(http->Port(), "/");
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_FALSE(res.headers.Has("X-Injected"));
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));
  EXPECT_FALSE(res.headers.Has("Bad Name"));
  EXPECT_FALSE(res.headers.Has("X-Late")) << "headers are fixed once the status is written";
  EXPECT_EQ(res.Header("X-Test"), "a  X-Injected: 1");
  EXPECT_EQ(res.Header("Location"), "/x Set-Cookie: evil=1");
}

TEST(HttpServer, HeadAndEmptyAnswers) {
  auto http = Serve([](const Request& r, ResponseWriter& w) {
    if (r.path == "/empty") return w.WriteHeader(405);
    if (r.path == "/throws") throw std::runtime_error("boom");
    w.Write("hello");
  });
  ClientRequest head;
  head.method = "HEAD";
  ClientResponse h = Fetch(http->Port(), head);
  EXPECT_EQ(h.status, 200) << h.error;
  // A HEAD answer gives the length of the body that a GET would have had, 5 for hello, but sends
  // no body.
  EXPECT_EQ(h.Header("Content-Length"), "5");
  EXPECT_EQ(h.body, "");

  ClientResponse e = Get(http->Port(), "/empty");
  EXPECT_EQ(e.status, 405);
  EXPECT_EQ(e.body, "");
  EXPECT_EQ(e.Header("Content-Length"), "0");

  ClientResponse t = Get(http->Port(), "/throws");
  // An exception that leaves the handler is turned into a 500 and does not end the server.
  EXPECT_EQ(t.status, 500);
  EXPECT_FALSE(t.Header("Date").empty());
}

TEST(HttpServer, FlushStreamsWhileTheHandlerRuns) {
  std::binary_semaphore release{0};
  auto http = Serve([&](const Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "application/x-ndjson");
    w.Write("first\n");
    EXPECT_TRUE(w.Flush().ok());
    // The handler stays blocked here until the client has seen the first part, so that part can
    // only have arrived through Flush, not through the end of the handler.
    release.acquire();
    w.Write("second\n");
  });
  RawConnection raw(http->Port());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.Write("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = raw.ReadUntil("first\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("first\n"), std::string::npos) << "the first part arrived before the handler ended";
  release.release();
  // A zero-length chunk ends a chunked body, so reading up to it takes in everything the handler
  // wrote.
  got = raw.ReadUntil("0\r\n\r\n");
  EXPECT_NE(got.find("second\n"), std::string::npos) << got;
}

TEST(HttpServer, MalformedRequestGets400) {
  auto http = Serve([](const Request&, ResponseWriter& w) { w.Write("no"); });
  // The three are a line that is no request line, a target without a leading slash, and a percent
  // escape that is not hexadecimal. If one got through, the handler would answer 200.
  for (const char* bad : {"NOT A REQUEST\r\n\r\n", "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    RawConnection raw(http->Port());
    ASSERT_TRUE(raw.Write(bad));
    std::string got = raw.ReadAll();
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << bad << " -> " << got;
  }
}

TEST(HttpServer, ListenOnAPortInUseFails) {
  auto http = Serve([](const Request&, ResponseWriter&) {});
  // The first server is still alive and holds the port, which is what makes the second Listen
  // fail.
  auto second = HttpServer::Listen("127.0.0.1", http->Port(), [](const Request&, ResponseWriter&) {});
  EXPECT_FALSE(second.ok());
}

// The request's context: a handler's work learns that its client has gone.
TEST(HttpServerRequestContext, EndsWhenTheClientHangsUpAndWhenTheHandlerReturns) {
  std::binary_semaphore entered{0}, finished{0};
  std::mutex mu;
  std::vector<std::string> seen;
  std::optional<Context> kept;
  auto http = Serve([&](const Request& r, ResponseWriter& w) {
    if (r.path == "/wait") {
      entered.release();
      // The bound only keeps a fault from hanging the test.
      const bool ended = r.ctx.WaitFor(20s);
      std::lock_guard lk(mu);
      seen.push_back(std::string("wait ended=") + (ended ? "yes" : "no"));
      finished.release();
      return;
    }
    // A client that waits for its answer: the body is still there to read,
    // and the context lives while the handler runs.
    auto body = ReadRequestBody(r, 1024);
    std::lock_guard lk(mu);
    seen.push_back("quick body=" + (body.ok() ? *body : body.error().message()) +
                   " done=" + (r.ctx.Done() ? "yes" : "no"));
    // The copy outlives the request, so the test can check at the end that the context was ended
    // and not merely dropped.
    kept = r.ctx;
    w.Write("ok");
  });
  ClientRequest quick;
  quick.method = "POST";
  quick.target = "/quick";
  quick.body = "hello";
  // This request is finished before the second one starts, which fixes the order of the two
  // recorded entries.
  ClientResponse res = Fetch(http->Port(), quick);
  EXPECT_EQ(res.status, 200) << res.error;

  RawConnection conn(http->Port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Write("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The client hangs up only once the handler is running, so the handler's wait is what notices
  // it.
  entered.acquire();
  conn.Close();
  // Waits until the handler has recorded its result; otherwise the comparison below could run
  // before the second entry exists.
  finished.acquire();

  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"quick body=hello done=no", "wait ended=yes"}));
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->Done()) << "the context ends once its handler has returned";
}

// While the hang-up watch waits on a connection whose request is still being
// served, that request ends and the server closes the connection: the client
// reads the end of the stream at once, not when the watch next wakes.
TEST(HttpServerRequestContext, AConnectionClosedAfterItsRequestEndsAtOnce) {
  std::binary_semaphore first_entered{0}, first_ended{0}, second_entered{0};
  auto http = Serve([&](const Request& r, ResponseWriter& w) {
    if (r.path == "/hold") {
      first_entered.release();
      r.ctx.WaitFor(20s);
      first_ended.release();
      return;
    }
    // Once the watch has answered the first connection's hang-up, it waits
    // again on every request still in flight: this one among them.
    second_entered.release();
    // Keeps this request in flight until the first one has ended, so the watch is waiting on this
    // connection again when it closes.
    first_ended.acquire();
    w.Write("closing");
  });
  RawConnection holder(http->Port());
  ASSERT_TRUE(holder.Write("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  first_entered.acquire();
  RawConnection client(http->Port());
  ASSERT_TRUE(client.Write("GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  second_entered.acquire();
  // Closing only the sending side is enough to count as a hang-up: the context of /hold ends, its
  // handler releases first_ended, and the second handler can then answer.
  holder.HalfClose();
  const std::string got = client.ReadAll();
  EXPECT_NE(got.find("closing"), std::string::npos) << got;
  // ReadAll also returns on a time-out, so the text alone does not prove that the connection was
  // closed; ended() tells the two apart.
  EXPECT_TRUE(client.ended()) << "the client waited for the end of the stream until its time-out";
}

// A handler still running when the shutdown's deadline passes has its
// connection shut down, and its context ends with it.
TEST(HttpServerRequestContext, EndsWhenTheShutdownClosesTheConnection) {
  std::binary_semaphore entered{0};
  std::atomic<bool> ended{false};
  auto http = Serve([&](const Request& r, ResponseWriter&) {
    entered.release();
    // WaitFor returns true when the context ends and false if the 20 seconds pass first, so the
    // flag shows that the shutdown ended it.
    ended = r.ctx.WaitFor(20s);
  });
  ClientResponse res;
  // The client blocks until it gets an answer, so it needs its own thread. The port is copied into
  // the lambda, which keeps that thread from touching the server object while it is shut down and
  // reset.
  std::thread client([&, port = http->Port()] { res = Get(port, "/slow"); });
  entered.acquire();
  Error err = http->Shutdown(HttpServer::Clock::now() + 50ms);
  EXPECT_TRUE(Is(err, Context::ErrDeadlineExceeded())) << err.message();
  client.join();
  http.reset();  // waits for the handler
  EXPECT_TRUE(ended);
}

// A handler in flight when the shutdown begins finishes and its answer is delivered.
TEST(HttpServerShutdown, LetsRequestsInFlightFinish) {
  std::binary_semaphore entered{0}, release{0};
  auto http = Serve([&](const Request&, ResponseWriter& w) {
    entered.release();
    release.acquire();
    w.Write("done");
  });
  const uint16_t port = http->Port();
  ClientResponse res;
  std::thread client([&] { res = Get(port, "/slow"); });
  entered.acquire();

  // Returns while the handler is still blocked, which lets the test probe the closed port in
  // between. Releasing the handler before AwaitShutdown is what allows the wait to end without an
  // error.
  http->BeginShutdown();
  EXPECT_FALSE(testing::CanConnect(port)) << "no new connections once the shutdown began";
  release.release();
  Error err = http->AwaitShutdown(Later());
  client.join();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.body, "done");
  // The answer tells the client that the connection will not be kept open for another request.
  EXPECT_EQ(res.Header("Connection"), "close");
  EXPECT_TRUE(Is(http->Wait(), HttpServer::ErrServerClosed()));
}

TEST(HttpServerShutdown, ReportsAPassedDeadlineAndClosesTheConnection) {
  std::binary_semaphore entered{0}, release{0};
  auto http = Serve([&](const Request&, ResponseWriter& w) {
    entered.release();
    release.acquire();
    w.Write("too late");
  });
  ClientResponse res;
  std::thread client([&, port = http->Port()] { res = Get(port, "/slow"); });
  entered.acquire();
  Error err = http->Shutdown(HttpServer::Clock::now() + 50ms);
  EXPECT_TRUE(Is(err, Context::ErrDeadlineExceeded())) << err.message();
  // Released only after the deadline has passed, as this handler does not watch its context and
  // would otherwise finish in time. It still has to be released, because destroying the server
  // waits for the handler.
  release.release();
  client.join();
  EXPECT_EQ(res.status, 0) << "the connection was closed under the slow handler";
}

TEST(HttpServerShutdown, ClosesIdleKeepAliveConnections) {
  auto http = Serve([](const Request&, ResponseWriter& w) { w.Write("ok"); });
  TestClient client(http->Port());
  // One answered request leaves the connection open and idle; the shutdown must close it and not
  // wait for a next request.
  ASSERT_EQ(client.Send(ClientRequest{}).status, 200);
  EXPECT_TRUE(http->Shutdown(Later()).ok());
  EXPECT_TRUE(client.ReadsEndOfStream());
}

TEST(HttpServerShutdown, ConnectionTakenOverIsClosedNotAwaited) {
  static constexpr std::string_view kRaw = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  std::binary_semaphore upgraded{0};
  std::atomic<bool> read_ended{false};
  auto http = Serve([&](const Request& r, ResponseWriter&) {
    ASSERT_NE(r.connection, nullptr);
    // Takes the connection over before writing to the socket, so that the handler's raw bytes are
    // all the client receives and no response of the server's own follows.
    r.connection->TakeOver();
    boost::asio::write(r.connection->socket, boost::asio::buffer(kRaw.data(), kRaw.size()));
    upgraded.release();
    // Reads until the socket reports an error, which keeps the handler running until the shutdown
    // closes the connection under it.
    char c;
    boost::system::error_code ec;
    while (!ec) r.connection->socket.read_some(boost::asio::buffer(&c, 1), ec);
    read_ended = true;
  });
  RawConnection raw(http->Port());
  ASSERT_TRUE(raw.Write("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n"));
  upgraded.acquire();
  // Succeeds although the handler is still in its read loop, because a connection taken over is
  // closed and not counted among the requests to wait for.
  EXPECT_TRUE(http->Shutdown(Later()).ok());
  EXPECT_EQ(raw.ReadAll(), kRaw) << "the server wrote nothing of its own";
  // The flag is set after the read loop ends, so it may be checked only once this thread has been
  // joined.
  http.reset();  // joins the connection's thread
  EXPECT_TRUE(read_ended);
}

}  // namespace
}  // namespace kivo::httpapi
