#pragma once
// A synchronous HTTP client for tests (Beast inside test_client.cpp), and a raw
// socket for the cases a well-behaved client cannot produce.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "httpapi/http.h"
#include "httpapi/http_server.h"

namespace kivo::httpapi::testing {

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;  // send the body with chunked transfer coding
};

struct ClientResponse {
  int status = 0;  // 0 when the exchange failed; error says why
  Headers headers;
  std::string body;
  std::string error;
  std::string Header(std::string_view name) const { return headers.Get(name); }
};

// One keep-alive connection to host:port, 127.0.0.1 unless told.
class TestClient {
 public:
  explicit TestClient(uint16_t port, const std::string& host = "127.0.0.1");
  ~TestClient();
  bool connected() const;
  std::string connect_error() const;
  ClientResponse Send(const ClientRequest& req);
  // True when the server closed the connection (end of stream or reset).
  bool ReadsEndOfStream();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A request on a fresh connection.
ClientResponse Fetch(uint16_t port, const ClientRequest& req, const std::string& host = "127.0.0.1");
inline ClientResponse Get(uint16_t port, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  ClientRequest r;
  r.target = std::move(target);
  r.headers = std::move(headers);
  return Fetch(port, r);
}

// Plain bytes over TCP.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  bool connected() const { return fd_ >= 0; }
  bool Write(std::string_view data);
  // Reads until the received bytes contain needle or the connection ends;
  // returns everything received so far.
  std::string ReadUntil(std::string_view needle);
  // Reads until the connection ends.
  std::string ReadAll();
  // Whether the server ended the connection (rather than the 10 s receive
  // time-out ending the last read).
  bool ended() const { return ended_; }
  // Ends the sending side only, as a client that gives up but still reads.
  void HalfClose();
  void Close();

 private:
  int fd_ = -1;
  bool ended_ = false;
  std::string received_;
};

// A server on 127.0.0.1 and a free port, started; null (with a test
// failure) when it cannot listen.
std::unique_ptr<HttpServer> ServeLoopback(Handler h, HttpServerOptions options = {});

// Whether a TCP connection to 127.0.0.1:port is accepted by the kernel.
bool CanConnect(uint16_t port);

}  // namespace kivo::httpapi::testing
