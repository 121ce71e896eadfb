#pragma once
// Commands over one DevTools connection, strictly a request and then its
// reply: events are read only while a reply is awaited, and handed to the
// caller as they pass.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/cdp_connection.h"
#include "common/error.h"
#include "common/json.h"

namespace kivo::app {

class CdpClient {
 public:
  // Called for every message that is not the awaited reply.
  using EventHandler = std::function<void(const Json& message)>;

  explicit CdpClient(CdpConnection& conn) : conn_(conn) {}

  // One command; params null sends none.
  Error Send(int64_t id, std::string_view method, const Json& params = nullptr);
  // Reads until the reply with this id and returns it whole.
  Result<Json> AwaitReply(int64_t id, const EventHandler& onEvent = {});
  // Runtime.evaluate with the next id of this client (1, 2, ...), awaiting
  // the expression's promise; its value, or the thrown error's first line.
  Result<Json> Evaluate(const std::string& expression, const EventHandler& onEvent = {});

 private:
  CdpConnection& conn_;
  int64_t evaluations_ = 0;
};

// The first line of a thrown error's description, less a leading "Error: ".
std::string CdpExceptionText(const Json& exceptionDetails);

}  // namespace kivo::app
