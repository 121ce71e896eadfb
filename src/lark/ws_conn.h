#pragma once
// A WebSocket client connection, ws:// or wss:// (system trust store). Every
// method may be called from any thread: reads, writes and the close are carried
// out on the connection's own I/O thread, so a write never races a read.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace kivo::lark {

struct WsMessage {
  bool Binary = false;
  std::string Data;
};

struct WsDialOptions {
  std::chrono::milliseconds HandshakeTimeout{45000};
  // Closes the connection when nothing arrives for this long; zero keeps it.
  std::chrono::milliseconds IdleTimeout{0};
  // Where the proxy settings are read; empty: the process environment.
  std::function<std::string(const std::string& name)> Env;
};

class WsConn {
 public:
  virtual ~WsConn() = default;
  // The next message; an error once the connection is lost or closed.
  virtual Result<WsMessage> Read() = 0;
  virtual Error WriteBinary(std::string data) = 0;
  // Ends the connection; a blocked Read returns an error.
  virtual Error Close() = 0;
};

// A refused upgrade gives "lark ws dial failed: <status> <body>" (body cut at 2048 bytes).
Result<std::unique_ptr<WsConn>> DialWebSocket(const std::string& url, const WsDialOptions& opts);

}  // namespace kivo::lark
