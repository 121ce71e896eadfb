#pragma once
// The accepted connection behind a Request, for handlers that take the
// connection over (a WebSocket upgrade). This header brings in Asio and Beast:
// include it only in the few sources that upgrade connections.

#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kivo::httpapi {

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
};

}  // namespace kivo::httpapi
