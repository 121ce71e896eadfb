#include "ws_test_client.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

#include "common/json.h"
#include "session/pty_test_support.h"

namespace kivo::httpapi::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

}  // namespace

struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  int fd = -1;
  bool closed = false;

  // The guard: while a read is under way past its deadline, the socket goes.
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;
  std::chrono::steady_clock::time_point deadline;
  bool stop = false;
  bool timed_out = false;
  std::thread guard;

  void StartGuard() {
    guard = std::thread([this] {
      std::unique_lock lk(mu);
      while (!stop) {
        if (reading && std::chrono::steady_clock::now() >= deadline) {
          ::shutdown(fd, SHUT_RDWR);
          reading = false;
          timed_out = true;
        }
        cv.wait_for(lk, std::chrono::milliseconds(50));
      }
    });
  }
  void BeginRead() {
    std::lock_guard lk(mu);
    reading = true;
    deadline = std::chrono::steady_clock::now() + session::testing::kPatience;
  }
  // False (and a test failure) when the guard had to end the read.
  bool EndRead() {
    std::lock_guard lk(mu);
    reading = false;
    if (timed_out) ADD_FAILURE() << "the service did not answer within the patience";
    return !timed_out;
  }
  ~Impl() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    if (guard.joinable()) guard.join();
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

std::unique_ptr<WsClient> WsClient::Connect(uint16_t port, const std::string& target,
                                            const HeaderList& headers, ClientResponse* refusal,
                                            int receive_buffer) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  if (receive_buffer != 0) {
    impl->ws.next_layer().open(tcp::v4(), ec);
    impl->ws.next_layer().set_option(net::socket_base::receive_buffer_size(receive_buffer), ec);
  }
  impl->ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    if (refusal) refusal->error = "connect: " + ec.message();
    return nullptr;
  }
  impl->fd = impl->ws.next_layer().native_handle();
  impl->StartGuard();
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  impl->BeginRead();
  impl->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  impl->EndRead();
  if (ec) {
    if (refusal) {
      refusal->status = static_cast<int>(res.result_int());
      for (const auto& f : res) {
        refusal->headers.Add(std::string(f.name_string()), std::string(f.value()));
      }
      refusal->body = res.body();
      refusal->error = ec.message();
    }
    return nullptr;
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::WriteText(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text), ec);
  return !ec;
}

bool WsClient::Read(WsMessage& out) {
  if (impl_->closed) return false;
  impl_->buffer.clear();
  beast::error_code ec;
  impl_->BeginRead();
  impl_->ws.read(impl_->buffer, ec);
  if (!impl_->EndRead()) ec = beast::error::timeout;
  if (ec) {
    impl_->closed = true;
    return false;
  }
  out.binary = impl_->ws.got_binary();
  out.data = beast::buffers_to_string(impl_->buffer.data());
  Record(out);
  return true;
}

void WsClient::Record(const WsMessage& m) {
  if (m.binary) {
    output_ += m.data;
  } else {
    texts_.push_back(m.data);
  }
}

bool WsClient::ReadOutputUntil(const std::string& needle) {
  // Only the newly arrived text (and the needle's length before it) is
  // searched again: a flood of many megabytes must not be scanned whole on
  // every message, or the client itself falls behind the flood.
  WsMessage m;
  size_t from = 0;
  while (true) {
    if (output_.find(needle, from) != std::string::npos) return true;
    from = output_.size() >= needle.size() ? output_.size() - needle.size() + 1 : 0;
    if (!Read(m)) return false;
  }
}

bool WsClient::ReadUntilClosed() {
  WsMessage m;
  while (Read(m)) {
  }
  std::lock_guard lk(impl_->mu);
  return impl_->closed && !impl_->timed_out;
}

int WsClient::CloseCode() const { return impl_->ws.reason().code; }

std::string WsClient::CloseReason() const { return std::string(impl_->ws.reason().reason.c_str()); }

void WsClient::HalfClose() { ::shutdown(impl_->fd, SHUT_WR); }

void WsClient::CloseNormally() {
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
  if (!ec) ReadUntilClosed();
  impl_->closed = true;
}

std::string InputMessage(const std::string& data) {
  Json j = Json::object();
  j["type"] = "input";
  j["data"] = data;
  return JsonDump(j);
}

std::string ResizeMessage(int cols, int rows) {
  Json j = Json::object();
  j["type"] = "resize";
  j["cols"] = cols;
  j["rows"] = rows;
  return JsonDump(j);
}

}  // namespace kivo::httpapi::testing
