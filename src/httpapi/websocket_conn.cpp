/*
 * Runs a WebSocket on a strand, which lets one callback at a time touch the shared State. Accept
 * adopts the socket and answers the handshake, Start posts the first pump and startRead, and from
 * then on, until an error or the end, a completed write calls pump again and a read message starts
 * the next read. end closes the socket once; maybeDone waits until neither a read nor a write is
 * pending and then makes the handler's last call. Pending operations hold a shared pointer to the
 * connection, so it outlives them.
 */
#include "httpapi/websocket_conn.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "httpapi/connection.h"

namespace kivo::httpapi {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;

// A viewer that does not answer our close frame is not waited for longer.
constexpr std::chrono::seconds kClosingHandshakeTimeout{15};
// A viewer that is to be closed but takes nothing of its pending write.
constexpr std::chrono::seconds kOverdueWriteTimeout{10};

Error SocketError(std::string_view what, const beast::error_code& ec) {
  return Error::New("websocket: " + std::string(what) + ": " + ec.message());
}

}  // namespace

struct WebSocketConn::State {
  explicit State(net::io_context& io) : strand(net::make_strand(io)), ws(strand), timer(strand) {}

  // The strand is declared before the stream and the timer because both are built on it.
  Strand strand;
  websocket::stream<tcp::socket> ws;
  net::steady_timer timer;
  beast::flat_buffer read_buffer;
  // The message being written: its own bytes, or pieces of bytes shared
  // with others that out_owner keeps alive.
  std::string out;
  std::vector<net::const_buffer> out_pieces;
  std::shared_ptr<const void> out_owner;
  std::shared_ptr<Handler> handler;
  bool writing = false;
  bool reading = false;
  bool ended = false;
  bool timer_armed = false;
  bool closing = false;
  // Declared last, so dropped first: the server forgets the connection
  // before its socket closes.
  std::unique_ptr<HandOffTicket> ticket;
};

WebSocketConn::WebSocketConn(std::unique_ptr<State> state) : s_(std::move(state)) {}

WebSocketConn::~WebSocketConn() = default;

Result<std::shared_ptr<WebSocketConn>> WebSocketConn::Accept(Connection& conn) {
  conn.TakeOver();
  HandedOver h = conn.HandOff();
  if (h.io == nullptr || h.fd < 0) return Error::New("websocket: accept: connection not handed off");
  std::shared_ptr<WebSocketConn> out(new WebSocketConn(std::make_unique<State>(*h.io)));
  State& s = *out->s_;
  s.ticket = std::move(h.ticket);
  beast::error_code ec;
  s.ws.next_layer().assign(h.protocol, h.fd, ec);
  if (ec) {
    // The failed assign leaves the descriptor to us. The server forgets it before the close, since
    // its number can be reused at once.
    s.ticket.reset();
    ::close(h.fd);
    return SocketError("accept", ec);
  }
  s.ws.auto_fragment(false);
  s.ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(boost::beast::http::field::server); }));
  // The request was already read by the HTTP side, so the handshake is answered from it rather
  // than from the socket.
  s.ws.accept(conn.message, ec);
  if (ec) return SocketError("accept", ec);
  return out;
}

Error WebSocketConn::WriteText(std::string_view data) {
  beast::error_code ec;
  s_->ws.text(true);
  s_->ws.write(net::buffer(data.data(), data.size()), ec);
  return ec ? SocketError("write", ec) : Error();
}

void WebSocketConn::Start(std::shared_ptr<Handler> handler) {
  s_->handler = std::move(handler);
  // From here on the server reaches the socket only through its turns.
  s_->ticket->OnShutdown([strand = s_->strand, w = weak_from_this()] {
    // Only a weak reference is held, so the server's callback does not keep a finished connection
    // alive; the strand is a copy and can be posted to even then.
    net::post(strand, [w] {
      if (auto c = w.lock()) c->end();
    });
  });
  net::post(s_->strand, [self = shared_from_this()] {
    self->pump();
    self->startRead();
  });
}

std::function<void()> WebSocketConn::Waker() {
  return [strand = s_->strand, w = weak_from_this()] {
    net::post(strand, [w] {
      if (auto c = w.lock()) c->pump();
    });
  };
}

void WebSocketConn::Post(std::function<void()> work) {
  net::post(s_->strand, [self = shared_from_this(), work = std::move(work)] { work(); });
}

// The first deadline stands: with a wake at 0 s and another at 9 s, an overdue write still ends
// the connection at 10 s.
void WebSocketConn::endWithin(std::chrono::steady_clock::duration d) {
  State& s = *s_;
  if (s.ended || s.timer_armed) return;
  s.timer_armed = true;
  s.timer.expires_after(d);
  s.timer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->end();
  });
}

void WebSocketConn::Close() {
  if (!s_->handler) {
    // Not started: everything is still on the caller's thread.
    beast::error_code ec;
    s_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    return;
  }
  // The bare this is enough: Post holds a shared pointer until the work has run.
  Post([this] { end(); });
}

void WebSocketConn::pump() {
  State& s = *s_;
  if (!s.handler || s.ended) return;
  // One write at a time. A wake that comes meanwhile is not lost, since the write's completion
  // calls pump again.
  if (s.writing) {
    if (s.handler->Overdue()) endWithin(kOverdueWriteTimeout);
    return;
  }
  Next next = s.handler->NextToSend();
  switch (next.kind) {
    case Next::Kind::Wait:
      return;
    case Next::Kind::Send: {
      s.writing = true;
      s.ws.binary(next.binary);
      auto written = [self = shared_from_this()](beast::error_code ec, size_t) {
        State& s = *self->s_;
        s.writing = false;
        // An idle connection holds no message buffer.
        std::string().swap(s.out);
        s.out_pieces.clear();
        s.out_owner.reset();
        // The viewer is taking what it is sent: the overdue clock starts over.
        if (s.timer_armed && !s.closing) {
          s.timer_armed = false;
          s.timer.cancel();
        }
        // A write that was under way when the connection ended still ends it.
        if (ec || s.ended) {
          self->end();
        } else {
          self->pump();
        }
      };
      if (next.pieces.empty()) {
        // async_write does not copy the bytes, so they move from the local next into the State
        // until completion.
        s.out = std::move(next.data);
        s.ws.async_write(net::buffer(s.out), std::move(written));
        return;
      }
      s.out_owner = std::move(next.owner);
      for (std::string_view piece : next.pieces) s.out_pieces.emplace_back(piece.data(), piece.size());
      s.ws.async_write(s.out_pieces, std::move(written));
      return;
    }
    case Next::Kind::Close:
      // The closing handshake counts as a write, so no message starts during it and maybeDone
      // waits for it.
      s.writing = true;
      s.closing = true;
      endWithin(kClosingHandshakeTimeout);
      s.ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(next.code), next.data),
                       [self = shared_from_this()](beast::error_code) {
                         self->s_->writing = false;
                         self->end();
                       });
      return;
    case Next::Kind::End:
      end();
      return;
  }
}

void WebSocketConn::startRead() {
  State& s = *s_;
  if (s.ended || s.reading) return;
  s.reading = true;
  // A read appends to the buffer; without this the last message would come in front of the next.
  s.read_buffer.clear();
  s.ws.async_read(s.read_buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
    State& s = *self->s_;
    s.reading = false;
    if (ec) {
      if (!s.ended && s.handler) s.handler->OnReadFailed();
      // A failed read does not by itself end the connection: the writer goes on until the handler
      // answers Close or End, or a write fails.
      self->maybeDone();
      return;
    }
    if (!s.ended && s.handler) {
      s.handler->OnMessage(Message{s.ws.got_binary(), beast::buffers_to_string(s.read_buffer.data())});
    }
    if (s.ended) {
      // end ran while this read was pending and its maybeDone stopped at the reading flag, so it
      // is called again.
      self->maybeDone();
    } else {
      self->startRead();
    }
  });
}

void WebSocketConn::end() {
  State& s = *s_;
  if (!s.ended) {
    s.ended = true;
    beast::error_code ec;
    s.timer.cancel();
    // Pending operations complete at once with an error.
    s.ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    s.ws.next_layer().close(ec);
  }
  maybeDone();
}

void WebSocketConn::maybeDone() {
  State& s = *s_;
  if (!s.ended || s.writing || s.reading || !s.handler) return;
  // Emptied first, so OnClosed runs once and later pumps return early. It also breaks the cycle
  // with a handler that holds this connection.
  std::shared_ptr<Handler> h = std::move(s.handler);
  h->OnClosed();
}

}  // namespace kivo::httpapi
