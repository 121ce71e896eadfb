#include "httpapi/websocket_conn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

// The completion of one operation handed to the I/O thread.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  bool binary = false;

  void Finish(beast::error_code e, bool got_binary = false) {
    std::lock_guard lk(mu);
    ec = e;
    binary = got_binary;
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
};

constexpr size_t kOutboxBytes = 1u << 20;

Error SocketError(std::string_view what, const beast::error_code& ec) {
  return Error::New("websocket: " + std::string(what) + ": " + ec.message());
}

}  // namespace

struct WebSocketConn::Impl {
  explicit Impl(int server_fd) : fd(server_fd) {}

  const int fd;  // the HTTP server's descriptor of the connection
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread io;
  bool io_started = false;
  beast::flat_buffer read_buffer;
  std::atomic<bool> closed{false};

  // Runs start on the I/O thread and waits until the operation it starts
  // completes. The I/O thread runs until the destructor, so every posted
  // operation completes (at the latest with the error of a shut-down socket).
  template <typename Start>
  std::shared_ptr<Completion> OnIO(Start start) {
    auto c = std::make_shared<Completion>();
    net::post(ioc, [start = std::move(start), c]() mutable { start(c); });
    c->Wait();
    return c;
  }

  // Writes go out in order, one at a time, from an outbox on the I/O thread.
  // The writer does not wait for each one: it waits only while more than
  // kOutboxBytes are still unsent, and it learns of a failed write at its
  // next write.
  struct Outgoing {
    bool binary;
    std::string data;
  };
  std::mutex out_mu;
  std::condition_variable out_cv;
  size_t unsent = 0;  // bytes posted and not yet written (out_mu)
  Error failure;      // the first failed write, or the close (out_mu)
  std::deque<Outgoing> outbox;  // I/O thread only
  bool writing = false;         // I/O thread only

  Error Write(bool binary, std::string data) {
    if (!io_started) {
      if (closed) return Error::New("websocket: connection closed");
      beast::error_code ec;
      ws.binary(binary);
      ws.write(net::buffer(data), ec);
      return ec ? SocketError("write", ec) : Error();
    }
    {
      std::unique_lock lk(out_mu);
      out_cv.wait(lk, [&] { return failure || unsent < kOutboxBytes; });
      if (failure) return failure;
      unsent += data.size();
    }
    net::post(ioc, [this, binary, d = std::move(data)]() mutable {
      outbox.push_back(Outgoing{binary, std::move(d)});
      if (!writing) WriteNext();
    });
    return Error();
  }

  void WriteNext() {
    if (outbox.empty()) {
      writing = false;
      return;
    }
    writing = true;
    ws.binary(outbox.front().binary);
    ws.async_write(net::buffer(outbox.front().data), [this](beast::error_code ec, size_t) {
      size_t done = 0;
      if (ec) {
        for (const auto& o : outbox) done += o.data.size();
        outbox.clear();
      } else {
        done = outbox.front().data.size();
        outbox.pop_front();
      }
      {
        std::lock_guard lk(out_mu);
        unsent -= done;
        if (ec && !failure) failure = SocketError("write", ec);
      }
      out_cv.notify_all();
      if (ec) {
        writing = false;
      } else {
        WriteNext();
      }
    });
  }

  void Flush() {
    std::unique_lock lk(out_mu);
    out_cv.wait(lk, [&] { return failure || unsent == 0; });
  }

  void Fail(Error err) {
    {
      std::lock_guard lk(out_mu);
      if (!failure) failure = std::move(err);
    }
    out_cv.notify_all();
  }
};

WebSocketConn::WebSocketConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<WebSocketConn>> WebSocketConn::Accept(Connection& conn) {
  conn.TakeOver();
  beast::error_code ec;
  const tcp protocol = conn.socket.local_endpoint(ec).protocol();
  if (ec) return SocketError("accept", ec);
  // The stream works on an io_context of its own, through a second descriptor
  // of the same socket. Beast closes its descriptor when a closing handshake
  // ends; the server's stays open until the handler returns, so the number
  // that Close shuts down always names this connection.
  const int fd = conn.socket.native_handle();
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Error::New(std::string("websocket: accept: ") + std::strerror(errno));
  auto impl = std::make_unique<Impl>(fd);
  impl->ws.next_layer().assign(protocol, own, ec);
  if (ec) {
    ::close(own);
    return SocketError("accept", ec);
  }
  std::unique_ptr<WebSocketConn> out(new WebSocketConn(std::move(impl)));
  auto& ws = out->impl_->ws;
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(boost::beast::http::field::server); }));
  ws.accept(conn.message, ec);
  if (ec) return SocketError("accept", ec);
  return out;
}

WebSocketConn::~WebSocketConn() {
  Close();
  impl_->work.reset();
  if (impl_->io.joinable()) impl_->io.join();
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

Error WebSocketConn::WriteText(std::string data) { return impl_->Write(false, std::move(data)); }

Error WebSocketConn::WriteBinary(std::string data) { return impl_->Write(true, std::move(data)); }

Error WebSocketConn::StartIO() {
  if (impl_->io_started) return Error();
  impl_->work.emplace(net::make_work_guard(impl_->ioc));
  try {
    impl_->io = std::thread([impl = impl_.get()] { impl->ioc.run(); });
  } catch (const std::system_error& e) {
    impl_->work.reset();
    return Error::New(std::string("websocket: start: ") + e.what());
  }
  impl_->io_started = true;
  return Error();
}

void WebSocketConn::Flush() {
  if (impl_->io_started) impl_->Flush();
}

Result<WebSocketConn::Message> WebSocketConn::Read() {
  Impl& s = *impl_;
  if (!s.io_started) return Error::New("websocket: read before start");
  if (s.closed) return Error::New("websocket: connection closed");
  s.read_buffer.clear();
  auto c = s.OnIO([&s](const std::shared_ptr<Completion>& c) {
    s.ws.async_read(s.read_buffer, [&s, c](beast::error_code e, size_t) {
      c->Finish(e, s.ws.got_binary());
    });
  });
  if (c->ec) return SocketError("read", c->ec);
  return Message{c->binary, beast::buffers_to_string(s.read_buffer.data())};
}

void WebSocketConn::Close() {
  // Only the descriptor is touched, never the stream's state, so any thread
  // may call this while the I/O thread works.
  if (!impl_->closed.exchange(true)) ::shutdown(impl_->fd, SHUT_RDWR);
  impl_->Fail(Error::New("websocket: connection closed"));
}

}  // namespace kivo::httpapi
