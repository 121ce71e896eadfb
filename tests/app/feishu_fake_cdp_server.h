#pragma once
// A small stand-in for Chrome's DevTools endpoint on loopback: GET /json/list
// answers with one page target, and WebSocket connections to
// /devtools/page/<id> or /devtools/browser/<id> get scripted answers to each
// command they send.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::app::testing {

class FakeCdpServer {
 public:
  // The messages to send back, in order, for one command received.
  using Responder = std::function<std::vector<nlohmann::json>(const nlohmann::json& command)>;

  explicit FakeCdpServer(Responder responder);
  ~FakeCdpServer();

  uint16_t Port() const { return port_; }
  std::string PageURL() const;
  // Commands received over every connection, in order; browser-level ones too.
  std::vector<nlohmann::json> Commands() const;
  // Paths of the WebSocket connections made.
  std::vector<std::string> Connections() const;

 private:
  void serve(int fd);

  Responder responder_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> commands_;
  std::vector<std::string> connections_;
  std::vector<int> open_;
};

}  // namespace kivo::app::testing
