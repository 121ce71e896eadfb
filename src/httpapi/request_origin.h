#pragma once
// Whether a request may have been sent by a page of another origin. The
// console's cookie alone proves nothing: a browser treats every port of
// 127.0.0.1 as one site, so a page of any other local server is sent the
// cookie, and a name made to resolve to 127.0.0.1 reaches this port with the
// browser believing it talks to that name. A browser always names the page
// that sent a request in Origin (and in Sec-Fetch-Site), so requests that can
// change state are judged by those headers; a request without Origin comes from
// a program (the agents' hooks, the service commands, scripts) and is served.

#include <string_view>

#include "httpapi/http.h"

namespace kivo::httpapi {

enum class ForeignRequest {
  kNone,           // served
  kOtherOrigin,    // Origin names another scheme, host or port, or is no origin at all
  kNullOrigin,     // Origin: null (a sandboxed frame, a file, a redirect across origins)
  kCrossSiteFetch  // Sec-Fetch-Site: cross-site or same-site
};

// Whether r needs the origin check: every method but GET, HEAD and OPTIONS,
// and every WebSocket upgrade whatever its method.
bool MayChangeState(const Request& r);

// The verdict for r; kNone for a request that needs no check. Reads only the
// request line and headers, never the body.
ForeignRequest CheckRequestOrigin(const Request& r);

// Whether origin ("http://host:port") is the one r was sent to: the scheme this
// front speaks and the host and port of r's Host header (a missing port is the
// scheme's default), the host compared without regard to case.
bool IsOwnOrigin(const Request& r, std::string_view origin);

// The reason's word for the log.
std::string_view ForeignRequestReason(ForeignRequest verdict);

}  // namespace kivo::httpapi
