/*
 * Opens WebSocket client connections, directly or through an HTTP proxy tunnel, and runs each on
 * an io_context served by its own thread. DialWebSocket parses the address, looks up the proxy and
 * builds a Conn over a plain or a TLS stream. Dial then blocks while a chain of handlers resolves,
 * connects, tunnels, encrypts and upgrades, each step starting the next or settling one shared
 * promise. Afterwards a read loop fills the inbox that Read drains, while WriteBinary and Close
 * post work to the I/O thread and wait for it, so neither may be called on that thread.
 */
#include "lark/ws_conn.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "common/exec_descriptors.h"
#include "common/http_status_text.h"
#include "lark/ws_proxy.h"

namespace kivo::lark {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

constexpr size_t kDialBodyLimit = 2048;

Error fromCode(const beast::error_code& ec) { return Error::New(ec.message()); }

struct Target {
  bool Secure = false;
  std::string Host, Port, HostHeader, Resource;
};

// The address as errors name it: the query carries the connection's credentials.
std::string addressWithoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

Result<Target> parseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error::New("parse \"" + addressWithoutQuery(url) + "\": " + u.error().message());
  Target t;
  std::string scheme(u->scheme());
  if (scheme == "wss") {
    t.Secure = true;
  } else if (scheme != "ws") {
    return Error::New("malformed ws or wss URL");
  }
  // An IPv6 address comes without its brackets here, as the resolver needs it; HostHeader keeps
  // them.
  t.Host = std::string(u->host_address());
  if (t.Host.empty()) return Error::New("malformed ws or wss URL");
  t.Port = u->has_port() ? std::string(u->port()) : (t.Secure ? "443" : "80");
  t.HostHeader = std::string(u->encoded_host_and_port());
  t.Resource = std::string(u->encoded_path());
  if (t.Resource.empty()) t.Resource = "/";
  if (u->has_query()) t.Resource += "?" + std::string(u->encoded_query());
  return t;
}

template <class Ws>
class Conn final : public WsConn {
 public:
  // The work guard keeps run() from returning while nothing is queued, so the thread is still
  // there for the first post.
  Conn() : guard_(net::make_work_guard(ioc_)), io_([this] { ioc_.run(); }) {}

  // The order matters: Close waits for the I/O thread, so the loop must still be running; stop()
  // then ends run() even with operations pending, and the join holds back the destruction of the
  // members until no handler can be using them.
  ~Conn() override {
    (void)Close();  // a destructor has nobody to report to
    guard_.reset();
    ioc_.stop();
    io_.join();
  }

  // Builds the stream through make before the first post, while the I/O thread has no handler that
  // could touch it, then waits for the handshake chain to settle the promise.
  template <class Make>
  Error Dial(const Target& t, const WsDialOptions& opts, std::optional<WsProxy> proxy, Make make) {
    proxy_ = std::move(proxy);
    make(ws_, ioc_);
    // Shared, because each step hands its own copy of the pointer to the next; whichever step ends
    // the chain sets the value.
    auto done = std::make_shared<std::promise<Error>>();
    auto fut = done->get_future();
    net::post(ioc_, [this, t, opts, done] { startResolve(t, opts, done); });
    Error err = fut.get();
    if (err) return err;
    // Reading may start only now, since async_read needs a finished upgrade.
    net::post(ioc_, [this] { readNext(); });
    return Error();
  }

  Result<WsMessage> Read() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !inbox_.empty() || readDone_; });
    // Messages that arrived before the connection ended are delivered first: with two queued, the
    // third call gives the error, and so does each later one, as readDone_ is never reset.
    if (!inbox_.empty()) {
      WsMessage m = std::move(inbox_.front());
      inbox_.pop_front();
      return m;
    }
    return readErr_;
  }

  // Returns once this message's write has completed or failed, not when it is queued.
  Error WriteBinary(std::string data) override {
    auto done = std::make_shared<std::promise<Error>>();
    auto fut = done->get_future();
    net::post(ioc_, [this, data = std::move(data), done]() mutable {
      if (closed_) {
        done->set_value(Error::New("connection is closed"));
        return;
      }
      outbox_.emplace_back(std::move(data), done);
      // While a write is under way the entry only queues and writeNext's handler picks it up,
      // since the stream permits one async_write at a time.
      if (!writing_) writeNext();
    });
    return waitFor(fut);
  }

  Error Close() override {
    auto done = std::make_shared<std::promise<Error>>();
    auto fut = done->get_future();
    net::post(ioc_, [this, done] {
      // A repeated Close, or one before the stream was built, succeeds without doing anything.
      if (closed_ || !ws_) {
        done->set_value(Error());
        return;
      }
      closed_ = true;
      beast::error_code ec;
      // The TCP socket is closed directly, with no WebSocket close frame. Pending reads and writes
      // then end with an error, which is what wakes a blocked Read. close() overwrites ec, so a
      // failed shutdown, as when the peer has already gone, is not reported.
      beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*ws_).socket().close(ec);
      done->set_value(ec ? fromCode(ec) : Error());
    });
    return waitFor(fut);
  }

 private:
  // A promise destroyed without a value makes get() throw future_error; callers get an ordinary
  // error instead.
  static Error waitFor(std::future<Error>& fut) {
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return Error::New("connection is closed");
    }
  }

  void startResolve(const Target& t, const WsDialOptions& opts, std::shared_ptr<std::promise<Error>> done) {
    resolver_.emplace(ioc_);
    // Through a proxy only the proxy is dialled; it reaches the platform.
    const std::string host = proxy_ ? proxy_->Host : t.Host;
    const std::string port = proxy_ ? proxy_->Port : t.Port;
    resolver_->async_resolve(host, port, [this, t, opts, done](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return done->set_value(fromCode(ec));
      auto& lowest = beast::get_lowest_layer(*ws_);
      // One deadline covers the connect, the proxy tunnel and the TLS handshake together, because
      // it stands until it is set again. The name lookup before it is not counted.
      lowest.expires_after(opts.HandshakeTimeout);
      lowest.async_connect(results, [this, t, opts, done](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return done->set_value(fromCode(ec));
        (void)SetCloseOnExec(beast::get_lowest_layer(*ws_).socket().native_handle());  // (void): children close it anyway
        if (proxy_) return startTunnel(t, opts, done);
        startTLS(t, opts, done);
      });
    });
  }

  // Asks the proxy for a tunnel to the platform; TLS and the upgrade run inside it.
  void startTunnel(const Target& t, const WsDialOptions& opts, std::shared_ptr<std::promise<Error>> done) {
    namespace http = beast::http;
    // A bare IPv6 host needs its brackets back, or its colons would run into the port's: "::1" and
    // "443" give "[::1]:443".
    const std::string authority = t.Host.find(':') != std::string::npos ? "[" + t.Host + "]:" + t.Port
                                                                        : t.Host + ":" + t.Port;
    tunnelReq_ = {http::verb::connect, authority, 11};
    tunnelReq_.set(http::field::host, authority);
    if (!proxy_->Authorization.empty()) tunnelReq_.set(http::field::proxy_authorization, proxy_->Authorization);
    // The request goes over bare TCP, below any TLS layer, since the proxy has to read it.
    auto& lowest = beast::get_lowest_layer(*ws_);
    http::async_write(lowest, tunnelReq_, [this, t, opts, done](beast::error_code ec, size_t) {
      if (ec) return done->set_value(fromCode(ec));
      tunnelRes_.emplace();
      tunnelRes_->skip(true);  // a tunnel's answer has no body to wait for
      http::async_read_header(beast::get_lowest_layer(*ws_), tunnelBuf_, *tunnelRes_,
                              [this, t, opts, done](beast::error_code ec, size_t) {
                                if (ec) return done->set_value(Error::New("proxy: " + ec.message()));
                                const int status = tunnelRes_->get().result_int();
                                if (status != 200) {
                                  return done->set_value(Error::New("proxy refused the tunnel: " + HttpStatusText(status)));
                                }
                                startTLS(t, opts, done);
                              });
    });
  }

  void startTLS(const Target& t, const WsDialOptions& opts, std::shared_ptr<std::promise<Error>> done) {
    // The plain stream has no TLS layer, so the other branch would not compile for it; if
    // constexpr drops it.
    if constexpr (std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
      startUpgrade(t, opts, done);
    } else {
      auto& tls = ws_->next_layer();
      // The server name and the certificate check both use the target's host, even through a
      // proxy, and must be set before the handshake starts.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), t.Host.c_str())) {
        return done->set_value(Error::New("tls: cannot set server name"));
      }
      tls.set_verify_callback(ssl::host_name_verification(t.Host));
      tls.async_handshake(ssl::stream_base::client, [this, t, opts, done](beast::error_code ec) {
        if (ec) return done->set_value(fromCode(ec));
        startUpgrade(t, opts, done);
      });
    }
  }

  void startUpgrade(const Target& t, const WsDialOptions& opts, std::shared_ptr<std::promise<Error>> done) {
    // The WebSocket stream keeps its own timers, so the TCP deadline is lifted first. The upgrade
    // gets a fresh HandshakeTimeout: with 45 s, up to 45 s from connect through TLS and 45 s more
    // here.
    beast::get_lowest_layer(*ws_).expires_never();
    websocket::stream_base::timeout to{};
    to.handshake_timeout = opts.HandshakeTimeout;
    to.idle_timeout = opts.IdleTimeout.count() > 0
                          ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.IdleTimeout)
                          : websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_->set_option(to);
    ws_->binary(true);
    ws_->async_handshake(res_, t.HostHeader, t.Resource, [this, done](beast::error_code ec) {
      // The server answered with a status other than 101; res_ then holds that answer, and its
      // body goes into the error.
      if (ec == websocket::error::upgrade_declined) {
        std::string body = res_.body().substr(0, kDialBodyLimit);
        return done->set_value(Error::New("lark ws dial failed: " + HttpStatusText(res_.result_int()) + " " + body));
      }
      done->set_value(ec ? fromCode(ec) : Error());
    });
  }

  // Reads one message, then arranges the next read. The first error ends the loop for good and
  // wakes all waiting readers.
  void readNext() {
    ws_->async_read(buf_, [this](beast::error_code ec, size_t) {
      std::lock_guard lk(mu_);
      if (ec) {
        readDone_ = true;
        // closed_ tells the connection's own Close from a loss on the network, which keeps its
        // original message.
        readErr_ = closed_ ? Error::New("use of closed network connection") : fromCode(ec);
        cv_.notify_all();
        return;
      }
      inbox_.push_back({ws_->got_binary(), beast::buffers_to_string(buf_.data())});
      // Without this the next message would be appended to the one just delivered.
      buf_.consume(buf_.size());
      cv_.notify_all();
      // Posted rather than called, so the next read begins after this handler has returned and
      // released mu_.
      net::post(ioc_, [this] { readNext(); });
    });
  }

  // Sends the front entry and repeats until the outbox is empty. The entry is popped only after
  // its write completes, because the buffer points into its string; pushing to the back of a deque
  // leaves that string in place.
  void writeNext() {
    writing_ = true;
    ws_->binary(true);
    ws_->async_write(net::buffer(outbox_.front().first), [this](beast::error_code ec, size_t) {
      outbox_.front().second->set_value(ec ? fromCode(ec) : Error());
      outbox_.pop_front();
      if (outbox_.empty() || closed_) {
        // After a Close the queued writers are answered here, so none keeps waiting for a message
        // that will not be sent.
        while (!outbox_.empty()) {
          outbox_.front().second->set_value(Error::New("connection is closed"));
          outbox_.pop_front();
        }
        writing_ = false;
        return;
      }
      writeNext();
    });
  }

  // Declared first so that it is destroyed last: the guard, the resolver and the stream all refer
  // to it.
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::optional<tcp::resolver> resolver_;
  std::optional<WsProxy> proxy_;
  // The tunnel's request, parser and buffer are members because the asynchronous calls use them
  // after startTunnel has returned.
  beast::http::request<beast::http::empty_body> tunnelReq_;
  std::optional<beast::http::response_parser<beast::http::empty_body>> tunnelRes_;
  beast::flat_buffer tunnelBuf_;
  std::optional<Ws> ws_;
  websocket::response_type res_;
  beast::flat_buffer buf_;
  // Touched only on the I/O thread.
  bool closed_ = false;
  bool writing_ = false;
  std::deque<std::pair<std::string, std::shared_ptr<std::promise<Error>>>> outbox_;
  // Shared with readers.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WsMessage> inbox_;
  bool readDone_ = false;
  Error readErr_;
  std::thread io_;  // last: it starts once everything above exists
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One context serves all secure connections. It is never deleted, so no stream can outlive it at
// process exit.
ssl::context& clientTLS() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

}  // namespace

// The connection is handed out only after the upgrade succeeded. On a dial error the Conn is
// destroyed here, which closes its socket and joins its thread.
Result<std::unique_ptr<WsConn>> DialWebSocket(const std::string& url, const WsDialOptions& opts) {
  auto t = parseTarget(url);
  if (!t) return t.error();
  auto proxy = ProxyForWebSocket(t->Secure, t->Host, t->Port, opts.Env ? opts.Env : ProxyEnv(ProcessEnv));
  if (!proxy) return proxy.error();
  if (t->Secure) {
    auto c = std::make_unique<Conn<SecureWs>>();
    if (Error err = c->Dial(*t, opts, *proxy, [](std::optional<SecureWs>& ws, net::io_context& ioc) { ws.emplace(ioc, clientTLS()); })) return err;
    return std::unique_ptr<WsConn>(std::move(c));
  }
  auto c = std::make_unique<Conn<PlainWs>>();
  if (Error err = c->Dial(*t, opts, *proxy, [](std::optional<PlainWs>& ws, net::io_context& ioc) { ws.emplace(ioc); })) return err;
  return std::unique_ptr<WsConn>(std::move(c));
}

}  // namespace kivo::lark
