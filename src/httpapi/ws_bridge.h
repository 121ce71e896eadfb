#pragma once
// The terminal bridge: one viewer of a live session over one WebSocket. A
// pump on the request's thread relays the session's events to the viewer; a
// reader thread turns the viewer's messages into input, resizes and snapshot
// replies. A browser console tab is a browser viewer, the console page of the
// session's headless renderer (query headless=1) a headless viewer.

#include <memory>

#include "httpapi/http.h"

namespace kivo::session {
class RuntimeSession;
}

namespace kivo::httpapi {

// Upgrades the request (a refusal is answered here as an HTTP error) and
// serves the viewer until the session ends or the connection fails.
void ServeTerminalWebSocket(const Request& r, ResponseWriter& w,
                            const std::shared_ptr<session::RuntimeSession>& rt);

}  // namespace kivo::httpapi
