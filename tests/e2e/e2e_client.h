#pragma once
// A client for the real service on 127.0.0.1: one HTTP exchange per connection,
// and a WebSocket viewer. Every read has a generous receive time limit so a
// fault shows as a failed test instead of a hung one.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kivo::e2e {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;  // 0 when the exchange failed; error says why
  HeaderList headers;
  std::string body;
  std::string error;
  std::string Header(const std::string& name) const;
};

// headers are added to the request; a Host among them replaces the one that names the port.
Reply Http(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
           HeaderList headers = {});

// "name=value" of the answer's Set-Cookie header, "" when none.
std::string CookieOf(const Reply& r);

// Whether the kernel accepts a connection on 127.0.0.1:port.
bool Answers(uint16_t port);

class WebSocket {
 public:
  WebSocket(uint16_t port, const std::string& target, const std::string& cookie);
  ~WebSocket();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool SendText(const std::string& text);
  // The next message; false when the connection ended or failed.
  bool Read(std::string& message, bool& binary);
  // Reads messages until the received output (binary messages, in order)
  // contains needle; false when the connection ended first.
  bool ReadOutputUntil(const std::string& needle, std::string& output);
  // Ends the connection from any thread: a Read under way returns false.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace kivo::e2e
