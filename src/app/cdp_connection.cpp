/*
 * Carries DevTools messages over a blocking WebSocket. Blocking calls that need a time limit are
 * paired with a short-lived guard thread, which shuts the socket down when the limit passes, so
 * the blocked call returns with an error. DialCdp splits the address, connects and upgrades, and
 * returns the connection only once that has succeeded. After a timeout or Close the connection
 * cannot be used again.
 */
#include "app/cdp_connection.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "common/exec_descriptors.h"

namespace kivo::app {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class BeastCdpConnection : public CdpConnection {
 public:
  explicit BeastCdpConnection(net::io_context& ioc) : ws_(ioc) {}
  ~BeastCdpConnection() override { Close(); }

  Error handshake(const std::string& host, const std::string& port, const std::string& target,
                  std::chrono::milliseconds limit) {
    beast::error_code ec;
    tcp::resolver resolver(ws_.get_executor());
    auto endpoints = resolver.resolve(host, port, ec);
    if (ec) return Error::New("devtools dial: " + ec.message());
    net::connect(ws_.next_layer(), endpoints, ec);
    if (ec) return Error::New("devtools dial: " + ec.message());
    (void)SetCloseOnExec(ws_.next_layer().native_handle());  // (void): children close it anyway
    // Stored before the guard thread starts, because Close reads it from that thread.
    fd_ = ws_.next_layer().native_handle();
    // A peer that accepts but never answers the upgrade is cut off at the limit.
    std::promise<void> done;
    auto finished = done.get_future();
    // The guard borrows the future by reference, so it must be joined before this function
    // returns. Setting the promise wakes it at once, and a quick handshake does not wait out the
    // limit.
    std::thread guard([this, &finished, limit] {
      if (finished.wait_for(limit) == std::future_status::timeout) Close();
    });
    ws_.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& req) { req.set(beast::http::field::user_agent, "kivo"); }));
    // Messages may be up to 64 MiB; a larger one makes Read fail.
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.handshake(host + ":" + port, target, ec);
    done.set_value();
    guard.join();
    if (ec) return Error::New("devtools handshake: " + ec.message());
    // The limit can pass just as the handshake succeeds. Then ec is clear but the guard has
    // already shut the socket down, so the connection must not be handed out.
    if (closed_) return Error::New("devtools handshake: time limit passed");
    ws_.text(true);
    return Error();
  }

  Error Send(const std::string& text) override {
    beast::error_code ec;
    // With no limit set, which is the default, the write needs no guard thread and may block for
    // as long as the peer does not read.
    if (writeLimit_.count() <= 0) {
      ws_.write(net::buffer(text), ec);
    } else {
      // A write that does not finish in time ends the connection.
      std::promise<void> done;
      auto finished = done.get_future();
      std::thread guard([this, &finished] {
        if (finished.wait_for(writeLimit_) == std::future_status::timeout) Close();
      });
      ws_.write(net::buffer(text), ec);
      done.set_value();
      guard.join();
    }
    if (ec) return Error::New("devtools write: " + ec.message());
    return Error();
  }

  // Blocks until one whole message has arrived, joining its fragments. The buffer is new for each
  // call, so nothing carries over between messages.
  Result<std::string> Read() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return Error::New("devtools read: " + ec.message());
    return beast::buffers_to_string(buf.data());
  }

  void SetWriteTimeout(std::chrono::milliseconds limit) override { writeLimit_ = limit; }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    // The first call wins and later ones do nothing, so the guard, the owner and the destructor
    // may all call this.
    if (closed_.exchange(true)) return;
    // shutdown is safe beside a blocked read on another thread; the
    // descriptor itself is closed with the stream.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  beast::websocket::stream<tcp::socket> ws_;
  // Stays -1 until the TCP connection is made, so an earlier Close has nothing to shut down.
  int fd_ = -1;
  std::chrono::milliseconds writeLimit_{0};
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

// The connection owns its I/O context; only synchronous calls run on it.
class OwnedCdpConnection : public CdpConnection {
 public:
  OwnedCdpConnection() : conn_(std::make_unique<BeastCdpConnection>(ioc_)) {}
  BeastCdpConnection& inner() { return *conn_; }
  Error Send(const std::string& text) override { return conn_->Send(text); }
  Result<std::string> Read() override { return conn_->Read(); }
  void SetWriteTimeout(std::chrono::milliseconds limit) override { conn_->SetWriteTimeout(limit); }
  void Close() override { conn_->Close(); }

 private:
  // Declared before conn_ so that it is destroyed after it: the stream uses this context until its
  // own destructor ends.
  net::io_context ioc_;
  std::unique_ptr<BeastCdpConnection> conn_;
};

}  // namespace

Result<std::unique_ptr<CdpConnection>> DialCdp(const std::string& url, std::chrono::milliseconds handshakeLimit) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "ws") return Error::New("devtools dial: not a ws:// address: " + url);
  std::string host = parsed->host();
  std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  std::string target = parsed->encoded_resource().empty() ? "/" : std::string(parsed->encoded_resource());
  auto conn = std::make_unique<OwnedCdpConnection>();
  if (Error err = conn->inner().handshake(host, port, target, handshakeLimit)) return err;
  return std::unique_ptr<CdpConnection>(std::move(conn));
}

}  // namespace kivo::app
