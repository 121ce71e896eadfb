#pragma once
// One WebSocket connection to a Chrome DevTools endpoint on loopback, text
// messages only. Reads and writes belong to one thread; Close may come from
// any thread and makes a blocked read return.

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"

namespace kivo::app {

class CdpConnection {
 public:
  virtual ~CdpConnection() = default;
  virtual Error Send(const std::string& text) = 0;
  // The next message; an error once the connection is lost or closed.
  virtual Result<std::string> Read() = 0;
  // Bounds the next writes; zero lifts the bound.
  virtual void SetWriteTimeout(std::chrono::milliseconds limit) = 0;
  // Thread-safe; ends the connection without a closing handshake.
  virtual void Close() = 0;
};

// Dials a "ws://127.0.0.1:<port>/<path>" address; the handshake has this time
// limit.
Result<std::unique_ptr<CdpConnection>> DialCdp(const std::string& url, std::chrono::milliseconds handshakeLimit);

}  // namespace kivo::app
