#pragma once
// The HTTP/1.1 listener: an acceptor on a thread of its own, one thread per
// connection serving its requests one after another (keep-alive), and a
// graceful shutdown with a deadline. Asio and Beast stay inside the .cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "httpapi/http.h"

namespace kivo::httpapi {

struct HttpServerOptions {
  // Largest request body accepted; a larger one is answered with 413.
  uint64_t max_body_bytes = uint64_t{32} << 20;
  // When set, picks the limit for one request from its head (the Request
  // without body); a route that takes uploads may allow more than the default.
  std::function<uint64_t(const Request& head)> body_limit;
  // How long a request's header may take to arrive, from the connection's
  // start or from the request's first byte; past it the connection closes.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  // How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(2);
  // Connections open at once, lowered to stay below the open-file limit
  // (httpapi/connection_cap.h); one past the cap is answered 503 and closed.
  size_t max_connections = 1024;
};

class HttpServer {
 public:
  using Clock = std::chrono::steady_clock;

  // Binds host:port and listens; port 0 picks a free port. An empty host
  // listens on every interface (IPv6 and IPv4). Serving starts with Start.
  static Result<std::unique_ptr<HttpServer>> Listen(const std::string& host, uint16_t port,
                                                    Handler handler,
                                                    HttpServerOptions options = {});
  // Shuts down at once if no shutdown ran, then waits for every connection
  // thread, including handlers still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const;
  // Starts the acceptor thread.
  void Start();

  // Stops accepting, closes idle connections and connections taken over,
  // lets requests in flight finish until deadline and then closes what is
  // left. Returns an error when the deadline passed first.
  Error Shutdown(Clock::time_point deadline);
  // The first half of Shutdown: when it returns, the port is closed and idle
  // connections are gone. Idempotent.
  void BeginShutdown();
  // The second half: waits for requests in flight until deadline.
  Error AwaitShutdown(Clock::time_point deadline);

  // Blocks until serving ends: ErrServerClosed() after a shutdown, or the
  // acceptor's error when accepting failed for good.
  Error Wait();
  static const Error& ErrServerClosed();  // "http: Server closed"

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::httpapi
