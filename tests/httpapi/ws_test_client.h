#pragma once
// A synchronous WebSocket client for tests (Beast inside ws_test_client.cpp).
// Every blocking read is guarded: past the patience the socket is shut down,
// so a server that never answers fails the test instead of hanging it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_client.h"

namespace kivo::httpapi::testing {

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WsClient {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  // Opens ws://127.0.0.1:port<target> with these request headers (the
  // cookie, an Origin). On a refused upgrade returns null and, when given,
  // fills refusal with the server's answer.
  // receive_buffer, when not 0, makes the socket's receive buffer that
  // small, so that a viewer that stops reading is noticed soon.
  static std::unique_ptr<WsClient> Connect(uint16_t port, const std::string& target,
                                           const HeaderList& headers,
                                           ClientResponse* refusal = nullptr,
                                           int receive_buffer = 0);
  ~WsClient();

  bool WriteText(const std::string& text);
  // The next message; false once the connection is closed or failed.
  bool Read(WsMessage& out);
  // Reads until the binary (output) messages received so far contain needle;
  // false when the connection ends first.
  bool ReadOutputUntil(const std::string& needle);
  // Everything read from binary messages, and every text message, so far.
  const std::string& output() const { return output_; }
  const std::vector<std::string>& texts() const { return texts_; }
  // Reads until the connection ends: true when it ended (closed by either side).
  bool ReadUntilClosed();
  // The service's close frame, once Read has failed on it; code 0 when the
  // connection ended without one.
  int CloseCode() const;
  std::string CloseReason() const;
  // Ends the TCP connection's sending side without a close frame, as a
  // browser tab that went away would.
  void HalfClose();
  // The closing handshake: sends a close frame, then reads until the end.
  void CloseNormally();

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  void Record(const WsMessage& m);
  std::unique_ptr<Impl> impl_;
  std::string output_;
  std::vector<std::string> texts_;
};

// {"type":"input","data":...} and the like, built with the JSON writer.
std::string InputMessage(const std::string& data);
std::string ResizeMessage(int cols, int rows);

}  // namespace kivo::httpapi::testing
