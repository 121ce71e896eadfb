#pragma once
// The checks a WebSocket upgrade request must pass before the handshake: the
// upgrade tokens, the method, the protocol version, the same-origin rule and
// the key. A refused request is answered as an ordinary HTTP error.

#include <string>

#include "httpapi/http.h"

namespace kivo::httpapi {

struct UpgradeRefusal {
  int status = 0;      // 0: the request may be upgraded
  std::string reason;  // why, for the log; the answer itself carries only the status text
  bool version = false;  // the protocol version was refused: the answer names the one we speak
};

UpgradeRefusal CheckWebSocketUpgrade(const Request& r);

// A request without Origin passes; otherwise the Origin must be the front's
// own (scheme, and the host and port its Host names) and the browser must not
// call it a cross-site or same-site fetch. A page of another origin can then
// never drive a terminal with the owner's cookie.
bool SameOriginWebSocket(const Request& r);

// Answers a refusal: the status with its standard text as plain text.
void RefuseWebSocketUpgrade(ResponseWriter& w, const UpgradeRefusal& refusal);

}  // namespace kivo::httpapi
