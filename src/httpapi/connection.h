#pragma once
// The accepted connection behind a Request, for handlers that take the
// connection over (a WebSocket upgrade). This header brings in Asio and Beast:
// include it only in the few sources that upgrade connections.

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kivo::httpapi {

// A connection that left its request thread for the server's shared I/O
// threads (see Connection::HandOff). While the ticket lives, the server knows
// the connection and keeps those threads running, and a shutdown of the
// server shuts the socket down. The taker calls OnShutdown (with work that
// only posts to its I/O threads) before it uses the socket from those
// threads; from then on the server calls that instead of touching the socket.
// The socket is closed only after OnShutdown was called or the ticket dropped.
class HandOffTicket {
 public:
  virtual ~HandOffTicket() = default;
  virtual void OnShutdown(std::function<void()> on_shutdown) = 0;
};

struct HandedOver {
  boost::asio::io_context* io = nullptr;  // the shared context, run by a few threads
  int fd = -1;                            // the socket, now the taker's to close
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
  std::unique_ptr<HandOffTicket> ticket;
};

struct Connection {
  boost::asio::ip::tcp::socket& socket;
  // Bytes already read from the socket past the request.
  boost::beast::flat_buffer& buffer;
  // The request as Beast parsed it (what websocket::stream::accept takes); its
  // body has been moved into Request::body.
  const boost::beast::http::request<boost::beast::http::string_body>& message;

  // Makes the connection the handler's own: the server writes no answer for
  // this request, does not wait for it in a graceful shutdown (it shuts the
  // socket down when one begins instead), and closes the socket once the
  // handler returns. Call it on the request's thread, before using the socket.
  void TakeOver() {
    if (taken_over) return;
    taken_over = true;
    if (on_take_over) on_take_over();
  }
  bool taken_over = false;
  std::function<void()> on_take_over;  // set by the server

  // After TakeOver: moves the socket off the request's thread, so that the
  // handler can return while the connection goes on, served by the server's
  // shared I/O threads. Bytes already in buffer stay behind.
  HandedOver HandOff() { return hand_off ? hand_off() : HandedOver{}; }
  std::function<HandedOver()> hand_off;  // set by the server
};

}  // namespace kivo::httpapi
