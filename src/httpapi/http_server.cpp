#include "httpapi/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/context.h"
#include "common/log.h"
#include "common/percent_encoding.h"
#include "common/strings.h"
#include "common/usable_processors.h"
#include "httpapi/connection.h"
#include "httpapi/connection_cap.h"
#include "httpapi/http_date.h"
#include "httpapi/request_body.h"
#include "session/unique_fd.h"

namespace kivo::httpapi {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

constexpr uint32_t kHeaderLimit = 1 << 20;
// A request target or a single header field this long is refused (414 or
// 431) rather than read on; an answer's field this long is not sent.
constexpr size_t kFieldLimit = 64 << 10;
// Room for the method and version around the target of a request line.
constexpr size_t kRequestLineSlack = 64;
// After refusing a request whose body was not read, what the client already
// sent is read and dropped before closing, so that the refusal is not lost to
// a connection reset. Bounded in bytes and in time overall; nothing is kept.
constexpr size_t kDrainBytes = size_t{64} << 20;
constexpr std::chrono::seconds kDrainTime{2};
// A rest of the body a handler did not read, read and dropped to keep the
// connection for the next request; a longer rest closes it instead.
constexpr uint64_t kDiscardBytes = 256 << 10;
// Threads of the shared context that serves connections handed off their
// request threads (WebSocket viewers). Their work is asynchronous: a few
// threads serve any number of connections.
constexpr unsigned kMinHandOffThreads = 2;
constexpr unsigned kMaxHandOffThreads = 4;

enum class Phase { Idle, Active, TakenOver, Closed };

struct ConnState {
  std::thread thread;
  int fd = -1;
  Phase phase = Phase::Idle;
  bool finished = false;
  bool loopback = false;
  // When the connection is shut down unless it moves on (the header's or the
  // idle wait's limit); max while a request is being served.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Ends the context of the request being served; empty between requests.
  // The number tells one request of the connection from the next.
  std::function<void()> end_request;
  uint64_t request_number = 0;
};

bool IsLoopback(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a.sin6_addr) && a.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Past the connection cap: a short answer written without waiting, then the close.
void RefuseConnection(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 44\r\n\r\n"
      "503 Service Unavailable: too many connections";
  // Best effort: the connection is closed right after.
  (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

// A header value never carries a line break: CR and LF become spaces, so no
// value can end the header early or add a field of its own.
std::string FieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::string PeerText(const tcp::socket& socket) {
  beast::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return std::string();
  net::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Origin form ("/p?q"), absolute form ("http://host/p?q"), or "*".
bool SplitTarget(std::string_view target, std::string& raw_path, std::string& raw_query) {
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view scheme = rest.substr(0, scheme_end);
    if (!EqualIgnoringASCIICase(scheme, "http") && !EqualIgnoringASCIICase(scheme, "https")) {
      return false;
    }
    rest.remove_prefix(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  size_t q = rest.find('?');
  raw_path = std::string(rest.substr(0, q));
  raw_query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  if (raw_path.empty()) raw_path = "/";
  return true;
}

void DrainAndClose(tcp::socket& socket) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  int fd = socket.native_handle();
  const auto end = std::chrono::steady_clock::now() + kDrainTime;
  char buf[16384];
  size_t total = 0;
  while (total < kDrainBytes) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

// What reading a request's header gave.
struct HeadRead {
  enum Kind { Ok, Closed, Refused } kind = Closed;
  int status = 0;     // Refused: the answer's status and text
  std::string text;
  std::string head;   // Ok: the header, every line ended by CRLF
};

HeadRead Refuse(int status, std::string text) {
  HeadRead out;
  out.kind = HeadRead::Refused;
  out.status = status;
  out.text = std::move(text);
  return out;
}

// The request target of a request line, "" when it has none.
std::string_view TargetOf(std::string_view line) {
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last <= first) return {};
  return line.substr(first + 1, last - first - 1);
}

// Reads until buffer holds a whole header and returns it with its lines
// ended by CRLF, so that a client ending them with a bare LF is understood;
// the header's bytes leave the buffer, the body's stay. Blank lines before
// the request line are skipped. A request line whose target, or a field line,
// reaches kFieldLimit, or a header past kHeaderLimit, is refused as soon as
// that is known. on_first_byte runs when the request's first byte is there.
HeadRead ReadHead(tcp::socket& socket, beast::flat_buffer& buffer,
                  const std::function<void()>& on_first_byte) {
  size_t scan = 0, line_start = 0, head_start = 0;
  bool request_line = true, started = false;
  std::vector<std::pair<size_t, size_t>> lines;  // [start, end) without the line end
  while (true) {
    auto data = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!started && !data.empty()) {
      started = true;
      if (on_first_byte) on_first_byte();
    }
    for (; scan < data.size(); ++scan) {
      if (data[scan] != '\n') continue;
      size_t end = scan;
      if (end > line_start && data[end - 1] == '\r') --end;
      const size_t len = end - line_start;
      if (len == 0 && request_line) {
        head_start = line_start = scan + 1;
        continue;
      }
      if (len == 0) {
        HeadRead out;
        out.kind = HeadRead::Ok;
        for (const auto& [from, to] : lines) {
          out.head.append(data.substr(from, to - from));
          out.head.append("\r\n");
        }
        out.head.append("\r\n");
        buffer.consume(scan + 1);
        return out;
      }
      if (request_line) {
        if (TargetOf(data.substr(line_start, len)).size() >= kFieldLimit) {
          return Refuse(414, "414 URI Too Long");
        }
        request_line = false;
      } else if (len >= kFieldLimit) {
        return Refuse(431, "431 Request Header Fields Too Large");
      }
      lines.emplace_back(line_start, end);
      line_start = scan + 1;
    }
    const size_t partial = data.size() - line_start;
    if (request_line && partial >= kFieldLimit + kRequestLineSlack) {
      return Refuse(414, "414 URI Too Long");
    }
    if (!request_line && partial >= kFieldLimit) {
      return Refuse(431, "431 Request Header Fields Too Large");
    }
    if (data.size() - head_start >= kHeaderLimit) {
      return Refuse(431, "431 Request Header Fields Too Large");
    }
    beast::error_code ec;
    size_t n = socket.read_some(buffer.prepare(16384), ec);
    if (ec || n == 0) return HeadRead{};
    buffer.commit(n);
  }
}

// The Transfer-Encoding a request may carry: chunked alone.
bool SupportedTransferEncoding(const Headers& headers) {
  std::vector<std::string> values = headers.Values("Transfer-Encoding");
  if (values.empty()) return true;
  return values.size() == 1 && EqualIgnoringASCIICase(TrimASCIISpace(values[0]), "chunked");
}

bool HeaderTooLarge(const Headers& headers) {
  size_t total = 0;
  for (const auto& [name, value] : headers.fields()) {
    const size_t line = name.size() + 2 + value.size();
    if (line >= kFieldLimit) return true;
    total += line + 2;
  }
  return total >= kHeaderLimit;
}

// The answer to one request: buffered until the handler returns, or streamed
// in chunks from the first Flush on.
class Writer final : public ResponseWriter {
 public:
  Writer(tcp::socket& socket, bool head, unsigned version, bool keep_alive)
      : socket_(socket), head_(head), version_(version), keep_alive_(keep_alive) {}

  Headers& header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = (status < 100 || status > 999) ? 500 : status;
    sent_headers_ = headers_;  // later changes to header() have no effect
    if (HeaderTooLarge(sent_headers_)) {
      // A client would drop such an answer (a redirect to a very long
      // address, say): it gets an error it can read instead.
      log::Printf("http answer header too large status={}", status_);
      status_ = 500;
      sent_headers_ = Headers();
      sent_headers_.Set("Content-Type", "text/plain; charset=utf-8");
      body_ = "500 Internal Server Error: response header too large\n";
      body_fixed_ = true;
    }
  }

  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_) || body_fixed_) return;
    body_.append(data);
  }

  Error Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return failed_;
    // HTTP/1.0 has no chunks and HEAD no body: the answer then goes out whole at the end.
    if (version_ < 11 || head_ || !BodyAllowed(status_)) return Error();
    beast::error_code ec;
    if (!streaming_) {
      bhttp::response<bhttp::empty_body> res;
      Fill(res);
      res.chunked(true);
      bhttp::response_serializer<bhttp::empty_body> sr{res};
      bhttp::write_header(socket_, sr, ec);
      if (ec) return Fail(ec);
      streaming_ = true;
    }
    if (!body_.empty()) {
      net::write(socket_, bhttp::make_chunk(net::buffer(body_)), ec);
      body_.clear();
      if (ec) return Fail(ec);
    }
    return Error();
  }

  bool wrote_header() const override { return status_ != 0; }

  void ForceClose() {
    if (!streaming_) keep_alive_ = false;
    must_close_ = true;
  }
  bool streaming() const { return streaming_; }
  bool keep_alive() const { return keep_alive_ && !failed_ && !must_close_; }

  Error Finish() {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return failed_;
    beast::error_code ec;
    if (streaming_) {
      if (Error err = Flush()) return err;
      net::write(socket_, bhttp::make_chunk_last(), ec);
      return ec ? Fail(ec) : Error();
    }
    if (head_ || !BodyAllowed(status_)) {
      bhttp::response<bhttp::empty_body> res;
      Fill(res);
      if (BodyAllowed(status_)) res.content_length(body_.size());
      bhttp::write(socket_, res, ec);
    } else {
      bhttp::response<bhttp::string_body> res;
      Fill(res);
      res.content_length(body_.size());
      res.body() = std::move(body_);
      bhttp::write(socket_, res, ec);
    }
    return ec ? Fail(ec) : Error();
  }

 private:
  template <class Message>
  void Fill(Message& res) {
    res.result(static_cast<unsigned>(status_));
    res.version(version_);
    for (const auto& [name, value] : sent_headers_.fields()) {
      if (!ValidFieldName(name) || EqualIgnoringASCIICase(name, "Content-Length") ||
          EqualIgnoringASCIICase(name, "Transfer-Encoding") ||
          EqualIgnoringASCIICase(name, "Connection")) {
        continue;
      }
      res.insert(name, FieldValue(value));
    }
    if (!sent_headers_.Has("Date")) {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      res.set(bhttp::field::date,
              FormatHTTPDate(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
    }
    res.keep_alive(keep_alive_);
  }

  Error Fail(const beast::error_code& ec) {
    failed_ = Error::New("http: write response: " + ec.message());
    return failed_;
  }

  tcp::socket& socket_;
  const bool head_;
  const unsigned version_;
  bool keep_alive_;
  Headers headers_;
  Headers sent_headers_;
  int status_ = 0;
  std::string body_;
  bool streaming_ = false;
  bool must_close_ = false;
  bool body_fixed_ = false;  // the answer was replaced; the handler's body is dropped
  Error failed_;
};

// The body of one request, read from the connection only when the handler
// asks for it. A "100 Continue" goes out with the first read, so a client that
// waits for it sends nothing to a request the gate refused.
class WireBody final : public BodyStream {
 public:
  WireBody(tcp::socket& socket, beast::flat_buffer& buffer,
           bhttp::request_parser<bhttp::buffer_body>& parser, uint64_t ceiling,
           bool expects_continue)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        ceiling_(ceiling),
        continue_pending_(expects_continue && !parser.is_done()) {}

  std::optional<uint64_t> DeclaredLength() const override {
    if (parser_.chunked() || !parser_.content_length()) {
      return parser_.is_done() ? std::optional<uint64_t>(0) : std::nullopt;
    }
    return *parser_.content_length();
  }

  Result<size_t> Read(char* out, size_t n) override {
    if (failed_) return failed_;
    if (parser_.is_done() || n == 0) return size_t{0};
    beast::error_code ec;
    if (continue_pending_) {
      continue_pending_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::write(socket_, net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return fail(Error::New("http: write 100 Continue: " + ec.message()));
    }
    while (true) {
      // One byte past the ceiling tells a body that is too long.
      const uint64_t left = ceiling_ - std::min(ceiling_, read_);
      const size_t room = left >= n ? n : static_cast<size_t>(left) + 1;
      parser_.get().body().data = out;
      parser_.get().body().size = room;
      bhttp::read(socket_, buffer_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      const size_t got = room - parser_.get().body().size;
      read_ += got;
      if (read_ > ceiling_ || ec == bhttp::error::body_limit) {
        ceiling_passed_ = true;
        return fail(ErrBodyTooLarge());
      }
      if (ec) return fail(Error::New("http: read request body: " + ec.message()));
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  void StopReading() override { stopped_ = true; }

  bool ceiling_passed() const { return ceiling_passed_; }

  // Reads and drops what is left when it is at most max bytes and nothing
  // stopped the reading; true when the body has been read to its end.
  bool DiscardRest(uint64_t max) {
    if (parser_.is_done()) return true;
    if (stopped_ || failed_ || continue_pending_) return false;
    std::optional<uint64_t> declared = DeclaredLength();
    char scratch[16384];
    if (!declared) {
      // A chunked rest is dropped only when it has arrived already: nothing
      // waits on a client that may itself wait for the answer.
      uint64_t dropped = 0;
      while (!parser_.is_done() && buffer_.size() > 0 && dropped <= max) {
        parser_.get().body().data = scratch;
        parser_.get().body().size = sizeof scratch;
        beast::error_code ec;
        const size_t used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) return false;
        const size_t got = sizeof scratch - parser_.get().body().size;
        if (used == 0 && got == 0) return false;
        dropped += got;
      }
      return parser_.is_done();
    }
    if (*declared - std::min(*declared, read_) > max) return false;
    while (!parser_.is_done()) {
      auto got = Read(scratch, sizeof scratch);
      if (!got.ok()) return false;
    }
    return true;
  }

 private:
  Error fail(Error err) {
    failed_ = std::move(err);
    return failed_;
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  const uint64_t ceiling_;
  bool continue_pending_;
  uint64_t read_ = 0;
  bool stopped_ = false;
  bool ceiling_passed_ = false;
  Error failed_;
};

void ReplyAndClose(tcp::socket& socket, unsigned version, int status, std::string_view type,
                   std::string_view body) {
  Writer w(socket, false, version, false);
  w.header().Set("Content-Type", type);
  w.WriteHeader(status);
  w.Write(body);
  (void)w.Finish();  // the connection is closed right after
  DrainAndClose(socket);
}

void ReplyTooLarge(tcp::socket& socket, unsigned version) {
  ReplyAndClose(socket, version, 413, "application/json",
                "{\"error\":\"http: request body too large\"}\n");
}

void ReplyBadRequest(tcp::socket& socket, unsigned version, int status, std::string_view text) {
  ReplyAndClose(socket, version, status, "text/plain; charset=utf-8", text);
}

int OpenListener(int family, bool dual_stack, const sockaddr* addr, socklen_t len, int& err) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, addr, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct HttpServer::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Handler handler;
  HttpServerOptions options;
  uint16_t port = 0;

  std::mutex shutdown_mu;  // serialises BeginShutdown
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool shutting_down = false;
  bool acceptor_closed = false;
  bool serve_done = false;
  Error serve_error;
  std::list<std::shared_ptr<ConnState>> conns;
  std::thread acceptor_thread;
  ConnectionCap cap;

  // Shuts down connections whose deadline passed.
  std::thread watchdog;
  std::condition_variable watch_cv;
  bool watch_stop = false;  // mu
  void Watch();
  // Requires mu.
  void SetDeadlineLocked(ConnState& cs, Clock::time_point at) {
    cs.deadline = at;
    watch_cv.notify_all();
  }

  // Ends the context of a request whose client hung up (or whose socket the
  // server shut down) while its handler runs. It polls only for the hang-up,
  // never for data, so the request's body stays for the handler to read.
  std::thread hangup_watcher;
  session::UniqueFd hangup_wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void WatchHangUps();
  void WakeHangUpWatcher() {
    const uint64_t one = 1;
    (void)!::write(hangup_wake.get(), &one, sizeof one);  // a full counter wakes the reader as well
  }
  // Starts a request's context, ended by a hang-up or by EndRequest.
  Context BeginRequest(ConnState& cs);
  void EndRequest(ConnState& cs);

  // Connections handed off their request threads, and the threads that serve
  // them; started with the first hand-off, joined by the destructor once
  // every handed-off connection has ended.
  class Ticket;
  net::io_context handoff_ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> handoff_work;
  std::vector<std::thread> handoff_threads;
  std::set<Ticket*> tickets;  // mu

  HandedOver HandOff(ConnState& cs, tcp::socket& socket);
  void StartHandOffThreadsLocked();
  void JoinHandOffThreads();

  void AcceptLoop();
  void ServeConnection(const std::shared_ptr<ConnState>& cs, tcp::socket socket);
  bool ServeOne(ConnState& cs, tcp::socket& socket, beast::flat_buffer& buffer,
                const std::string& peer, bool first);
  // Requires mu.
  void ShutdownFdLocked(ConnState& cs) {
    if (cs.phase != Phase::Closed) ::shutdown(cs.fd, SHUT_RDWR);
  }
  // Requires mu: moves the threads of finished connections out for joining.
  std::vector<std::thread> TakeFinishedLocked() {
    std::vector<std::thread> out;
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->finished) {
        out.push_back(std::move((*it)->thread));
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  static void JoinAll(std::vector<std::thread>& threads) {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

class HttpServer::Impl::Ticket final : public HandOffTicket {
 public:
  Ticket(Impl& impl, int fd, bool loopback)
      : impl_(impl), fd_(fd), loopback_(loopback), work_(net::make_work_guard(impl.handoff_ioc)) {}
  bool loopback() const { return loopback_; }
  ~Ticket() override {
    std::lock_guard lk(impl_.mu);
    impl_.tickets.erase(this);
  }
  void OnShutdown(std::function<void()> on_shutdown) override {
    std::lock_guard lk(impl_.mu);
    on_shutdown_ = std::move(on_shutdown);
    if (impl_.shutting_down) on_shutdown_();
  }
  // Requires mu.
  void ShutdownLocked() {
    if (on_shutdown_) {
      on_shutdown_();
    } else {
      ::shutdown(fd_, SHUT_RDWR);
    }
  }

 private:
  Impl& impl_;
  const int fd_;
  const bool loopback_;
  std::function<void()> on_shutdown_;  // mu
  net::executor_work_guard<net::io_context::executor_type> work_;
};

void HttpServer::Impl::StartHandOffThreadsLocked() {
  if (!handoff_threads.empty()) return;
  handoff_work.emplace(net::make_work_guard(handoff_ioc));
  const unsigned n = std::clamp(static_cast<unsigned>(UsableProcessors()) / 2, kMinHandOffThreads,
                                kMaxHandOffThreads);
  for (unsigned i = 0; i < n; ++i) {
    handoff_threads.emplace_back([this] {
      while (true) {
        try {
          handoff_ioc.run();
          return;
        } catch (const std::exception& e) {
          log::Printf("http connection pool failed err={}", e.what());
        }
      }
    });
  }
}

HandedOver HttpServer::Impl::HandOff(ConnState& cs, tcp::socket& socket) {
  HandedOver out;
  beast::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  std::lock_guard lk(mu);
  try {
    StartHandOffThreadsLocked();
  } catch (const std::system_error& e) {
    log::Printf("http connection pool failed err={}", e.what());
    if (handoff_threads.empty()) return out;
  }
  out.io = &handoff_ioc;
  out.protocol = ec ? tcp::v4() : local.protocol();
  out.fd = socket.release(ec);
  if (ec) {
    out.fd = -1;
    return out;
  }
  // The request thread no longer owns the descriptor: no shutdown of this
  // connection state may reach the number, which the taker closes.
  cs.phase = Phase::Closed;
  auto ticket = std::make_unique<Ticket>(*this, out.fd, cs.loopback);
  tickets.insert(ticket.get());
  if (shutting_down) ticket->ShutdownLocked();
  out.ticket = std::move(ticket);
  return out;
}

void HttpServer::Impl::JoinHandOffThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu);
    handoff_work.reset();
    threads = std::move(handoff_threads);
  }
  // Each thread returns once every handed-off connection has ended.
  JoinAll(threads);
}

const Error& HttpServer::ErrServerClosed() {
  static const Error err = Error::New("http: Server closed");
  return err;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host, uint16_t port,
                                                       Handler handler,
                                                       HttpServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  impl->cap = ConnectionCapFor(impl->options.max_connections, OpenFileLimit());
  std::string where = host + ":" + std::to_string(port);

  int err = 0;
  int fd = -1;
  tcp protocol = tcp::v4();
  if (host.empty()) {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(port);
    fd = OpenListener(AF_INET6, true, reinterpret_cast<sockaddr*>(&a6), sizeof a6, err);
    protocol = tcp::v6();
    if (fd < 0) {
      sockaddr_in a4{};
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_ANY);
      a4.sin_port = htons(port);
      fd = OpenListener(AF_INET, false, reinterpret_cast<sockaddr*>(&a4), sizeof a4, err);
      protocol = tcp::v4();
    }
  } else {
    beast::error_code ec;
    net::ip::address addr = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) return Error::New("listen tcp " + where + ": invalid address");
    tcp::endpoint ep(addr, port);
    protocol = ep.protocol();
    fd = OpenListener(protocol.family(), false, ep.data(), static_cast<socklen_t>(ep.size()), err);
  }
  if (fd < 0) return Error::New("listen tcp " + where + ": " + std::strerror(err));

  beast::error_code ec;
  impl->acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Error::New("listen tcp " + where + ": " + ec.message());
  }
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return Error::New("listen tcp " + where + ": " + ec.message());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  BeginShutdown();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& cs : impl_->conns) impl_->ShutdownFdLocked(*cs);
    for (auto& cs : impl_->conns) threads.push_back(std::move(cs->thread));
  }
  Impl::JoinAll(threads);
  std::thread watchdog, hangup_watcher;
  {
    std::lock_guard lk(impl_->mu);
    impl_->watch_stop = true;
    impl_->watch_cv.notify_all();
    watchdog = std::move(impl_->watchdog);
    hangup_watcher = std::move(impl_->hangup_watcher);
  }
  impl_->WakeHangUpWatcher();
  if (watchdog.joinable()) watchdog.join();
  if (hangup_watcher.joinable()) hangup_watcher.join();
  impl_->JoinHandOffThreads();
}

uint16_t HttpServer::Port() const { return impl_->port; }

void HttpServer::Start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->started || impl_->shutting_down) return;
  impl_->started = true;
  impl_->watchdog = std::thread([impl = impl_.get()] { impl->Watch(); });
  if (impl_->hangup_wake.valid()) {
    impl_->hangup_watcher = std::thread([impl = impl_.get()] { impl->WatchHangUps(); });
  } else {
    log::Printf("http hang-up watch unavailable err={}", std::strerror(errno));
  }
  impl_->acceptor_thread = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
}

void HttpServer::Impl::Watch() {
  std::unique_lock lk(mu);
  while (!watch_stop) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& cs : conns) {
      if (cs->finished || cs->deadline == Clock::time_point::max()) continue;
      if (cs->deadline <= now) {
        // The blocked read on its thread fails and the connection ends.
        ShutdownFdLocked(*cs);
        cs->deadline = Clock::time_point::max();
      } else {
        next = std::min(next, cs->deadline);
      }
    }
    if (next == Clock::time_point::max()) {
      watch_cv.wait(lk);
    } else {
      watch_cv.wait_until(lk, next);
    }
  }
}

Context HttpServer::Impl::BeginRequest(ConnState& cs) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  {
    std::lock_guard lk(mu);
    cs.end_request = std::move(cancel);
    ++cs.request_number;
  }
  WakeHangUpWatcher();
  return ctx;
}

void HttpServer::Impl::EndRequest(ConnState& cs) {
  std::function<void()> end;
  {
    std::lock_guard lk(mu);
    end = std::move(cs.end_request);
    cs.end_request = nullptr;
  }
  if (end) end();
  // A poll holds the socket's file open while it waits: the watcher drops
  // the descriptor of a request that ended at once, so that a close of the
  // connection releases the socket instead of leaving it to the next wake.
  WakeHangUpWatcher();
}

void HttpServer::Impl::WatchHangUps() {
  struct Watched {
    std::shared_ptr<ConnState> cs;
    uint64_t request_number;
  };
  std::vector<pollfd> fds;
  std::vector<Watched> watched;
  while (true) {
    fds.assign(1, pollfd{hangup_wake.get(), POLLIN, 0});
    watched.clear();
    {
      std::lock_guard lk(mu);
      if (watch_stop) return;
      for (auto& cs : conns) {
        // A connection handed off has left the request's descriptor to its taker.
        if (cs->finished || cs->phase == Phase::Closed || !cs->end_request) continue;
        fds.push_back(pollfd{cs->fd, POLLRDHUP, 0});
        watched.push_back({cs, cs->request_number});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      log::Printf("http hang-up watch failed err={}", std::strerror(errno));
      return;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(hangup_wake.get(), &count, sizeof count);  // only the wake counts
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      std::function<void()> end;
      {
        // A request that ended meanwhile (its descriptor may be another
        // connection's by now) is left alone.
        std::lock_guard lk(mu);
        ConnState& cs = *watched[i - 1].cs;
        if (cs.finished || cs.request_number != watched[i - 1].request_number) continue;
        end = std::move(cs.end_request);
        cs.end_request = nullptr;
      }
      if (end) end();
    }
  }
}

void HttpServer::Impl::AcceptLoop() {
  const int lfd = acceptor.native_handle();
  std::chrono::milliseconds backoff{0};
  Error result;
  while (true) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      std::unique_lock lk(mu);
      if (shutting_down) {
        result = ErrServerClosed();
        break;
      }
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO) {
        // Out of descriptors or memory for now: wait a little and try again.
        // Logged once for each spell of failures, not for every retry.
        if (backoff.count() == 0) log::Printf("http accept failed err={}, backing off", std::strerror(e));
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        cv.wait_for(lk, backoff, [&] { return shutting_down; });
        continue;
      }
      result = Error::New(std::string("http: accept: ") + std::strerror(e));
      break;
    }
    backoff = std::chrono::milliseconds(0);
    const bool loopback = IsLoopback(ss);
    {
      std::lock_guard lk(mu);
      size_t open = tickets.size(), open_remote = 0;
      for (auto* t : tickets) open_remote += t->loopback() ? 0 : 1;
      for (auto& c : conns) {
        if (c->finished) continue;
        ++open;
        open_remote += c->loopback ? 0 : 1;
      }
      if (!AdmitConnection(cap, open, open_remote, loopback)) {
        RefuseConnection(fd);
        continue;
      }
    }
    beast::error_code ec;
    tcp::socket socket(ioc);
    socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    std::vector<std::thread> finished;
    {
      std::lock_guard lk(mu);
      finished = TakeFinishedLocked();
      if (shutting_down) {
        socket.close(ec);
      } else {
        auto cs = std::make_shared<ConnState>();
        cs->fd = fd;
        cs->loopback = loopback;
        cs->deadline = Clock::now() + options.header_timeout;
        try {
          cs->thread = std::thread(
              [this, cs, s = std::move(socket)]() mutable { ServeConnection(cs, std::move(s)); });
          conns.push_back(cs);
          watch_cv.notify_all();
        } catch (const std::exception& e) {
          log::Printf("http connection thread failed err={}", e.what());
        }
      }
    }
    JoinAll(finished);
  }
  std::lock_guard lk(mu);
  serve_done = true;
  serve_error = result;
  cv.notify_all();
}

void HttpServer::Impl::ServeConnection(const std::shared_ptr<ConnState>& cs, tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const std::string peer = PeerText(socket);
  beast::flat_buffer buffer;
  try {
    bool first = true;
    while (ServeOne(*cs, socket, buffer, peer, first)) {
      first = false;
    }
  } catch (const std::exception& e) {
    log::Printf("http connection failed peer={} err={}", peer, e.what());
  }
  std::lock_guard lk(mu);
  cs->phase = Phase::Closed;
  // The end of the stream goes out now, even while another thread still
  // holds the socket's file (the hang-up watcher's poll): the client must
  // never wait for a close that only takes effect later.
  if (socket.is_open()) socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);  // under mu, so that no shutdown call can reach a reused descriptor
  cs->finished = true;
  cv.notify_all();
}

bool HttpServer::Impl::ServeOne(ConnState& cs, tcp::socket& socket, beast::flat_buffer& buffer,
                                const std::string& peer, bool first) {
  {
    std::lock_guard lk(mu);
    if (shutting_down) return false;
    cs.phase = Phase::Idle;
    // The first request's header is timed from the connection's start (set
    // on accept); a later one waits as an idle connection until it begins.
    if (!first) SetDeadlineLocked(cs, Clock::now() + options.idle_timeout);
  }
  HeadRead read = ReadHead(socket, buffer, [&] {
    if (first) return;
    std::lock_guard lk(mu);
    SetDeadlineLocked(cs, Clock::now() + options.header_timeout);
  });
  {
    std::lock_guard lk(mu);
    SetDeadlineLocked(cs, Clock::time_point::max());
  }
  if (read.kind == HeadRead::Closed) return false;
  if (read.kind == HeadRead::Refused) {
    ReplyBadRequest(socket, 11, read.status, read.text);
    return false;
  }
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the request's own limit is set once its head is known
  beast::error_code ec;
  parser.put(net::buffer(read.head), ec);
  if (ec || !parser.is_header_done()) {
    if (ec == bhttp::error::bad_transfer_encoding) {
      ReplyBadRequest(socket, 11, 501, "Unsupported transfer encoding");
    } else {
      ReplyBadRequest(socket, 11, 400, "400 Bad Request");
    }
    return false;
  }
  {
    std::lock_guard lk(mu);
    cs.phase = Phase::Active;
  }
  const auto& msg = parser.get();
  const unsigned version = msg.version();

  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.peer = peer;
  for (const auto& field : msg) {
    req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  if (!SplitTarget(req.target, req.raw_path, req.raw_query) ||
      !PathUnescape(req.raw_path, req.path)) {
    ReplyBadRequest(socket, version, 400, "400 Bad Request");
    return false;
  }
  const size_t hosts = req.headers.Values("Host").size();
  if (version >= 11 && hosts == 0) {
    ReplyBadRequest(socket, version, 400, "400 Bad Request: missing required Host header");
    return false;
  }
  if (hosts > 1) {
    ReplyBadRequest(socket, version, 400, "400 Bad Request: too many Host headers");
    return false;
  }
  if (!SupportedTransferEncoding(req.headers)) {
    ReplyBadRequest(socket, version, 501, "Unsupported transfer encoding");
    return false;
  }

  // The server's ceiling for any body; a route reads with a cap of its own
  // below it. A declared length past the ceiling is refused unread.
  uint64_t limit = options.body_limit ? options.body_limit(req) : options.max_body_bytes;
  if (parser.content_length() && *parser.content_length() > limit) {
    ReplyTooLarge(socket, version);
    return false;
  }
  const bool expects_continue =
      version >= 11 && EqualIgnoringASCIICase(req.headers.Get("Expect"), "100-continue");
  WireBody body(socket, buffer, parser, limit, expects_continue);
  req.body_stream = &body;

  // What a handler that upgrades the connection is given: the head alone.
  const bhttp::request<bhttp::string_body> head(msg.base());
  Connection conn{socket, buffer, head, false, nullptr, nullptr};
  conn.on_take_over = [this, &cs] {
    std::lock_guard lk(mu);
    cs.phase = Phase::TakenOver;
    if (shutting_down) ShutdownFdLocked(cs);
    cv.notify_all();
  };
  conn.hand_off = [this, &cs, &socket] { return HandOff(cs, socket); };
  req.connection = &conn;

  bool closing;
  {
    std::lock_guard lk(mu);
    closing = shutting_down;
  }
  Writer w(socket, req.method == "HEAD", version, msg.keep_alive() && !closing);
  req.ctx = BeginRequest(cs);
  try {
    handler(req, w);
  } catch (const std::exception& e) {
    log::Printf("http handler failed path={} err={}", req.path, e.what());
    if (!w.wrote_header()) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      w.Write("Internal Server Error\n");
    }
    w.ForceClose();
  }
  EndRequest(cs);
  if (conn.taken_over) return false;
  if (body.ceiling_passed() && !w.streaming()) {
    ReplyTooLarge(socket, version);
    return false;
  }
  // What the handler left unread: a small rest is read and dropped so that
  // the connection can serve the next request; past that it is closed.
  // Bounded in time like a header: a client may wait for the answer instead.
  {
    std::lock_guard lk(mu);
    SetDeadlineLocked(cs, Clock::now() + options.header_timeout);
  }
  const bool unread = !body.DiscardRest(kDiscardBytes);
  {
    std::lock_guard lk(mu);
    SetDeadlineLocked(cs, Clock::time_point::max());
  }
  {
    std::lock_guard lk(mu);
    if (shutting_down || unread) w.ForceClose();
  }
  Error err = w.Finish();
  {
    std::lock_guard lk(mu);
    cs.phase = Phase::Idle;
    cv.notify_all();
  }
  if (unread) {
    DrainAndClose(socket);
    return false;
  }
  return !err && w.keep_alive();
}

void HttpServer::BeginShutdown() {
  std::lock_guard once(impl_->shutdown_mu);
  std::thread acceptor_thread;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->shutting_down) {
      impl_->shutting_down = true;
      for (auto& cs : impl_->conns) {
        if (cs->phase == Phase::Idle || cs->phase == Phase::TakenOver) impl_->ShutdownFdLocked(*cs);
      }
      for (auto* t : impl_->tickets) t->ShutdownLocked();
    }
    if (!impl_->acceptor_closed) {
      // Wakes the blocked accept: on Linux it then fails with EINVAL.
      ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    }
    acceptor_thread = std::move(impl_->acceptor_thread);
    impl_->cv.notify_all();
  }
  if (acceptor_thread.joinable()) acceptor_thread.join();
  std::lock_guard lk(impl_->mu);
  if (!impl_->acceptor_closed) {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->acceptor_closed = true;
  }
  if (!impl_->started) {
    impl_->serve_done = true;
    impl_->serve_error = ErrServerClosed();
  }
  impl_->cv.notify_all();
}

Error HttpServer::AwaitShutdown(Clock::time_point deadline) {
  BeginShutdown();
  std::vector<std::thread> finished;
  bool in_time;
  {
    std::unique_lock lk(impl_->mu);
    // Connections taken over were shut down when the shutdown began and are
    // not waited for; every other connection finishes its request and closes.
    in_time = impl_->cv.wait_until(lk, deadline, [&] {
      return std::all_of(impl_->conns.begin(), impl_->conns.end(), [](const auto& cs) {
        return cs->finished || cs->phase == Phase::TakenOver;
      });
    });
    if (!in_time) {
      for (auto& cs : impl_->conns) impl_->ShutdownFdLocked(*cs);
    }
    finished = impl_->TakeFinishedLocked();
  }
  Impl::JoinAll(finished);
  if (!in_time) return Error::Wrap("http: shutdown", Context::ErrDeadlineExceeded());
  return Error();
}

Error HttpServer::Shutdown(Clock::time_point deadline) { return AwaitShutdown(deadline); }

Error HttpServer::Wait() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->serve_done; });
  return impl_->serve_error;
}

}  // namespace kivo::httpapi
