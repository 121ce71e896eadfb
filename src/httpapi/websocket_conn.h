#pragma once
// A server-side WebSocket on a connection handed off its request thread. The
// handshake (and any message the caller writes before Start) runs on the
// caller's thread; from Start on, the connection lives on the HTTP server's
// shared I/O threads and runs in turns, one at a time (a Beast stream must
// not be used from two threads at once): the reader reads one message, hands
// it to the handler and only then reads the next; the writer, whenever it is
// idle, asks the handler what to send next. A connection costs its socket
// and its buffers, no thread of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kivo::httpapi {

struct Connection;

class WebSocketConn : public std::enable_shared_from_this<WebSocketConn> {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };

  // What the writer does next.
  struct Next {
    enum class Kind {
      Wait,   // nothing for now: the handler calls the waker when there is
      Send,   // one message
      Close,  // the closing handshake with code and reason, then the end
      End,    // shut the connection down
    };
    Kind kind = Kind::Wait;
    bool binary = false;
    std::string data;  // Send: the message; Close: the reason
    uint16_t code = 0;  // Close
    // Send, when not empty, instead of data: the message's bytes in place,
    // in order, kept alive by owner until the write is through, so that
    // many connections send the same bytes without a copy each.
    std::vector<std::string_view> pieces{};
    std::shared_ptr<const void> owner{};
  };

  // Called in the connection's turns, never two at once.
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual Next NextToSend() = 0;
    virtual void OnMessage(Message m) = 0;
    // The viewer's side is gone (or sent a close); the writer may go on.
    virtual void OnReadFailed() = 0;
    // Both sides are done; the last call. The handler is let go after it.
    virtual void OnClosed() = 0;
    // Asked when woken while a write is pending: true when the connection
    // should end before long even if that write never completes (a viewer
    // that stopped reading).
    virtual bool Overdue() { return false; }
  };

  // Takes the connection over, hands it off its request thread and completes
  // the handshake of its request, which must have passed
  // CheckWebSocketUpgrade. No subprotocol, no compression.
  static Result<std::shared_ptr<WebSocketConn>> Accept(Connection& conn);
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // Before Start only, on the caller's thread: one text message, written at once.
  Error WriteText(std::string_view data);
  // Starts reading and writing on the shared threads.
  void Start(std::shared_ptr<Handler> handler);
  // Makes the writer ask again. The function may be called on any thread,
  // with any lock held, at any time (also after the end): it only posts.
  std::function<void()> Waker();
  // Shuts the connection down. Any thread; before Start, on the caller's.
  void Close();

  // Runs work in the connection's turns (after the end too, until it is let go).
  void Post(std::function<void()> work);

 private:
  struct State;
  explicit WebSocketConn(std::unique_ptr<State> state);
  void pump();
  void startRead();
  void end();
  void maybeDone();
  void endWithin(std::chrono::steady_clock::duration d);
  std::unique_ptr<State> s_;
};

}  // namespace kivo::httpapi
