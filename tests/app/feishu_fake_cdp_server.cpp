#include "feishu_fake_cdp_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kivo::app::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

FakeCdpServer::FakeCdpServer(Responder responder) : responder_(std::move(responder)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

FakeCdpServer::~FakeCdpServer() {
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
}

std::string FakeCdpServer::PageURL() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/P1";
}

std::vector<nlohmann::json> FakeCdpServer::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

std::vector<std::string> FakeCdpServer::Connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

void FakeCdpServer::serve(int fd) {
  net::io_context ioc;
  tcp::socket sock(ioc, tcp::v4(), fd);
  beast::flat_buffer buf;
  beast::error_code ec;
  beast::http::request<beast::http::string_body> req;
  beast::http::read(sock, buf, req, ec);
  if (ec) return;
  if (!beast::websocket::is_upgrade(req)) {
    nlohmann::json list = nlohmann::json::array({
        {{"id", "P1"}, {"type", "page"}, {"url", "about:blank"}, {"webSocketDebuggerUrl", PageURL()}},
        {{"id", "W1"}, {"type", "service_worker"}, {"url", "x"}, {"webSocketDebuggerUrl", "ws://127.0.0.1:1/x"}},
        {{"id", "P2"}, {"type", "page"}, {"url", "about:blank#restored"},
         {"webSocketDebuggerUrl", "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/P2"}},
    });
    beast::http::response<beast::http::string_body> res{beast::http::status::ok, req.version()};
    res.set(beast::http::field::content_type, "application/json");
    res.body() = req.target() == "/json/list" ? list.dump() : "[]";
    res.prepare_payload();
    beast::http::write(sock, res, ec);
    return;
  }
  beast::websocket::stream<tcp::socket> ws(std::move(sock));
  ws.accept(req, ec);
  if (ec) return;
  {
    std::lock_guard lk(mu_);
    connections_.push_back(std::string(req.target()));
  }
  ws.text(true);
  for (;;) {
    beast::flat_buffer in;
    ws.read(in, ec);
    if (ec) return;
    auto cmd = nlohmann::json::parse(beast::buffers_to_string(in.data()), nullptr, false);
    {
      std::lock_guard lk(mu_);
      commands_.push_back(cmd);
    }
    for (const auto& out : responder_(cmd)) {
      ws.write(net::buffer(out.dump()), ec);
      if (ec) return;
    }
  }
}

}  // namespace kivo::app::testing
