/*
 * Implements blocking HTTP and raw TCP clients for tests, and a helper that starts a server on
 * loopback. Connection and transfer failures are kept as text, a false result or a flag instead of
 * being thrown, so a test can assert on them. The HTTP client keeps one socket and one read buffer
 * across requests; the raw connection collects everything it receives in one string.
 */
#include "test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

namespace kivo::httpapi::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Returns a connected socket that the caller must close, or -1.
int ConnectRaw(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct TestClient::Impl {
  // Declared before the socket, which is built on it and must be destroyed first.
  net::io_context ioc;
  tcp::socket socket{ioc};
  // Belongs to the connection, not to one request: a read may fetch bytes beyond the current
  // response, and the next read needs them.
  beast::flat_buffer buffer;
  std::string connect_error;
};

// host must be a numeric address, as no name lookup is done. A failure is stored, and Send then
// reports it.
TestClient::TestClient(uint16_t port, const std::string& host) : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  net::ip::address address = net::ip::make_address(host, ec);
  if (ec) {
    impl_->connect_error = ec.message();
    return;
  }
  impl_->socket.connect(tcp::endpoint(address, port), ec);
  if (ec) impl_->connect_error = ec.message();
}

TestClient::~TestClient() {
  beast::error_code ec;
  impl_->socket.close(ec);
}

bool TestClient::connected() const { return impl_->connect_error.empty(); }
std::string TestClient::connect_error() const { return impl_->connect_error; }

ClientResponse TestClient::Send(const ClientRequest& req) {
  ClientResponse out;
  if (!connected()) {
    out.error = "not connected: " + impl_->connect_error;
    return out;
  }
  bhttp::request<bhttp::string_body> msg;
  msg.method_string(req.method);
  msg.target(req.target);
  msg.version(11);
  msg.set(bhttp::field::host, "127.0.0.1");
  // insert keeps repeated names, where set would leave only the last. A Host given here is sent in
  // addition to the one above.
  for (const auto& [k, v] : req.headers) msg.insert(k, v);
  msg.body() = req.body;
  if (req.chunked) {
    msg.chunked(true);
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    // Derives Content-Length from the body. A POST or PUT with an empty body thus announces length
    // 0 instead of leaving it out.
    msg.prepare_payload();
  }
  beast::error_code ec;
  bhttp::write(impl_->socket, msg, ec);
  if (ec) {
    out.error = "write: " + ec.message();
    return out;
  }
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts Beast's default size limit, which would turn a large response into a read error.
  parser.body_limit(boost::none);
  // A HEAD response may announce a length but carries no body; without this the read would wait
  // for it.
  if (req.method == "HEAD") parser.skip(true);
  bhttp::read(impl_->socket, impl_->buffer, parser, ec);
  if (ec) {
    out.error = "read: " + ec.message();
    return out;
  }
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.Add(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

// Blocks until a byte or an error arrives. It reads the socket directly, past the client's buffer,
// and a byte it gets is lost, so do not call Send after a false result.
bool TestClient::ReadsEndOfStream() {
  char c;
  beast::error_code ec;
  size_t n = impl_->socket.read_some(net::buffer(&c, 1), ec);
  return n == 0 && ec;
}

ClientResponse Fetch(uint16_t port, const ClientRequest& req, const std::string& host) {
  TestClient client(port, host);
  return client.Send(req);
}

RawConnection::RawConnection(uint16_t port) : fd_(ConnectRaw(port)) {
  // A server that answers nothing fails the test instead of hanging it.
  timeval tv{10, 0};
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Write(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error here instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Searches all bytes since the connection began, so a needle split over two reads is found, and
// one already received returns at once without reading.
std::string RawConnection::ReadUntil(std::string_view needle) {
  char buf[4096];
  while (received_.find(needle) == std::string::npos) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // Zero is an orderly end and other errors, such as a reset, count as an end too. EAGAIN and
      // EWOULDBLOCK mean the receive time-out ran out with the connection still open.
      ended_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    received_.append(buf, static_cast<size_t>(n));
  }
  return received_;
}

// The result also includes what earlier ReadUntil calls received.
std::string RawConnection::ReadAll() {
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    received_.append(buf, static_cast<size_t>(n));
  }
  return received_;
}

// Port 0 lets the kernel choose, so tests running side by side do not collide. Callers must check
// for null, because the failure recorded here does not stop the test.
std::unique_ptr<HttpServer> ServeLoopback(Handler h, HttpServerOptions options) {
  auto http = HttpServer::Listen("127.0.0.1", 0, std::move(h), std::move(options));
  EXPECT_TRUE(http.ok()) << http.error().message();
  if (!http.ok()) return nullptr;
  (*http)->Start();
  return std::move(*http);
}

void RawConnection::HalfClose() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may have been given out again.
  fd_ = -1;
}

bool CanConnect(uint16_t port) {
  int fd = ConnectRaw(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace kivo::httpapi::testing
