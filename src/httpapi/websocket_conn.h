#pragma once
// A server-side WebSocket on a connection taken over from the HTTP server.
// Beast's stream is not safe for a read on one thread and a write on another
// (a read answers pings and close frames by writing), so once StartIO runs,
// every operation of the stream runs on the connection's own I/O thread; Read
// and Write only hand their operation over. One thread may be reading while
// another writes.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo::httpapi {

struct Connection;

class WebSocketConn {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };

  // Takes the connection over and completes the handshake of its request,
  // which must have passed CheckWebSocketUpgrade. No subprotocol, no
  // compression. The connection must outlive the returned object.
  static Result<std::unique_ptr<WebSocketConn>> Accept(Connection& conn);
  // Closes and waits for the I/O thread. The HTTP server closes the
  // connection itself once the handler returns.
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // One message. Before StartIO written on the caller's thread; afterwards
  // handed to the I/O thread, which writes messages in the order given
  // without the caller waiting for each: a failed write is reported by the
  // next call. Not to be called from two threads at once.
  Error WriteText(std::string data);
  Error WriteBinary(std::string data);
  // Waits until every message handed over is written, or a write failed.
  void Flush();
  // Starts the I/O thread.
  Error StartIO();
  // The next message (after StartIO); an error once the connection failed or
  // was closed. Not to be called from two threads at once.
  Result<Message> Read();
  // Shuts the connection down: reads and writes in progress and later ones
  // fail at once. Any thread, any number of times.
  void Close();

 private:
  struct Impl;
  explicit WebSocketConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::httpapi
