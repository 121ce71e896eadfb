/*
 * Plain synchronous Boost.Beast clients for the tests, all dialling 127.0.0.1. Http makes a new
 * connection for one request, copies the answer into a Reply and reports a failed step in its
 * error text, with status left at 0. WebSocket keeps one connection in its Impl: the constructor
 * connects and then upgrades, and ok() tells only whether that succeeded. Later failures show in
 * the results of SendText and Read, and ReadOutputUntil is built on Read.
 */
#include "e2e_client.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kivo::e2e {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;

constexpr int kReceiveLimitSeconds = 30;

void LimitReceive(tcp::socket& s) {
  timeval tv{kReceiveLimitSeconds, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

// Names compare without regard to case and the first match wins, so of several Set-Cookie headers
// only the first is seen. A header with an empty value looks the same as a missing one.
std::string Reply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

Reply Http(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
           HeaderList headers) {
  Reply out;
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    out.error = "connect: " + ec.message();
    return out;
  }
  LimitReceive(socket);
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::connection, "close");
  // A Host of the caller's own replaces the one that names the port.
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, "Host")) {
      req.set(bhttp::field::host, v);
    } else {
      // insert adds a field beside one of the same name, so repeated headers all go out; set would
      // keep only the last.
      req.insert(k, v);
    }
  }
  req.body() = body;
  // Needs the body in place, since it derives Content-Length from it. An empty POST thus says
  // Content-Length: 0, while an empty GET carries no length at all.
  if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") req.prepare_payload();
  bhttp::write(socket, req, ec);
  if (ec) {
    out.error = "write: " + ec.message();
    return out;
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // 64 MiB, above Beast's default for responses; a longer body ends in a read error.
  parser.body_limit(64u << 20);
  // A HEAD answer may state a Content-Length with no body after it; without this the parser would
  // wait for those bytes.
  if (method == "HEAD") parser.skip(true);
  bhttp::read(socket, buffer, parser, ec);
  if (ec) {
    out.error = "read: " + ec.message();
    return out;
  }
  const auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = res.body();
  return out;
}

std::string CookieOf(const Reply& r) {
  std::string header = r.Header("Set-Cookie");
  // "a=1; Path=/" gives "a=1". Without a semicolon find returns npos and the whole value is kept.
  return header.substr(0, header.find(';'));
}

bool Answers(uint16_t port) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// ioc comes before stream because the stream is built on it and must be destroyed first.
struct WebSocket::Impl {
  net::io_context ioc;
  ws::stream<tcp::socket> stream{ioc};
  beast::flat_buffer buffer;
};

WebSocket::WebSocket(uint16_t port, const std::string& target, const std::string& cookie)
    : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  auto& sock = impl_->stream.next_layer();
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    error_ = "connect: " + ec.message();
    return;
  }
  LimitReceive(sock);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The decorator runs inside the handshake call below, so capturing the local host and the cookie
  // by reference is enough.
  impl_->stream.set_option(ws::stream_base::decorator([&](ws::request_type& req) {
    req.set(bhttp::field::cookie, cookie);
    req.set(bhttp::field::origin, "http://" + host);
  }));
  impl_->stream.handshake(host, target, ec);
  if (ec) error_ = "handshake: " + ec.message();
}

WebSocket::~WebSocket() {
  beast::error_code ec;
  // Without a completed handshake there is nothing to close. After a Shutdown or a failed read the
  // close may fail too, and that error is dropped.
  if (ok()) impl_->stream.close(ws::close_code::normal, ec);
}

bool WebSocket::SendText(const std::string& text) {
  beast::error_code ec;
  impl_->stream.text(true);
  impl_->stream.write(net::buffer(text), ec);
  return !ec;
}

bool WebSocket::Read(std::string& message, bool& binary) {
  beast::error_code ec;
  // read appends to the buffer, so without the clear a message would begin with the one before it.
  impl_->buffer.clear();
  impl_->stream.read(impl_->buffer, ec);
  if (ec) return false;
  binary = impl_->stream.got_binary();
  message = beast::buffers_to_string(impl_->buffer.data());
  return true;
}

void WebSocket::Shutdown() { ::shutdown(impl_->stream.next_layer().native_handle(), SHUT_RDWR); }

bool WebSocket::ReadOutputUntil(const std::string& needle, std::string& output) {
  std::string message;
  bool binary = false;
  // The whole of output is searched, including what the caller passed in, so a needle split over
  // two messages is found and one already there needs no read. Text messages are dropped.
  while (output.find(needle) == std::string::npos) {
    if (!Read(message, binary)) return false;
    if (binary) output += message;
  }
  return true;
}

}  // namespace kivo::e2e
