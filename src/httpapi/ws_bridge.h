#pragma once
// The terminal bridge: one viewer of a live session over one WebSocket. After
// the upgrade the viewer costs no thread of its own: the connection runs on
// the HTTP server's shared I/O threads, the session's event queue wakes its
// writer, and each message the viewer sends is handled as it is read. A
// browser console tab is a browser viewer, the console page of the session's
// headless renderer (query headless=1) a headless viewer.

#include <memory>

#include "httpapi/http.h"

namespace kivo::session {
class RuntimeSession;
}

namespace kivo::httpapi {

// The close code and reason of a viewer whose output backlog overflowed:
// the console reconnects on it and redraws from the output so far.
inline constexpr uint16_t kBacklogOverflowCloseCode = 4001;
inline constexpr const char* kBacklogOverflowReason = "output backlog overflow";

// Upgrades the request (a refusal is answered here as an HTTP error), sends
// the first messages and hands the viewer over; returns at once.
void ServeTerminalWebSocket(const Request& r, ResponseWriter& w,
                            const std::shared_ptr<session::RuntimeSession>& rt);

}  // namespace kivo::httpapi
