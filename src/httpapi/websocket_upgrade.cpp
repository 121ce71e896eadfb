/*
 * Decides from the request alone whether it may become a WebSocket, and writes the refusal if not.
 * The checks run in a fixed order and the first failure is the answer, so a POST without the
 * upgrade token gets 400, not 405. The caller goes on only when the status is 0.
 */
#include "httpapi/websocket_upgrade.h"

#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/strings.h"
#include "httpapi/replies.h"
#include "httpapi/request_origin.h"

namespace kivo::httpapi {
namespace {

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  auto decoded = base64::Decode(key);
  // The length is checked after decoding: 16 bytes, which padded Base64 writes in 24 characters.
  return decoded.ok() && decoded->size() == 16;
}

// Covers the statuses refused with here; another would read "Error".
std::string_view HttpStatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    default: return "Error";
  }
}

}  // namespace

bool SameOriginWebSocket(const Request& r) { return CheckRequestOrigin(r) == ForeignRequest::kNone; }

UpgradeRefusal CheckWebSocketUpgrade(const Request& r) {
  if (!r.headers.HasToken("Connection", "upgrade")) {
    return {400, "'upgrade' token not found in 'Connection' header"};
  }
  if (!r.headers.HasToken("Upgrade", "websocket")) {
    return {400, "'websocket' token not found in 'Upgrade' header"};
  }
  if (r.method != "GET") return {405, "upgrade request method is not GET"};
  if (!r.headers.HasToken("Sec-WebSocket-Version", "13")) {
    // The true makes RefuseWebSocketUpgrade add the version header.
    return {400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header", true};
  }
  if (!SameOriginWebSocket(r)) return {403, "request origin not allowed"};
  if (!ValidKey(TrimUnicodeSpace(r.headers.Get("Sec-WebSocket-Key")))) {
    return {400, "'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"};
  }
  return {};
}

void RefuseWebSocketUpgrade(ResponseWriter& w, const UpgradeRefusal& refusal) {
  if (refusal.version) w.header().Set("Sec-WebSocket-Version", "13");
  ReplyText(w, refusal.status, HttpStatusText(refusal.status));
}

}  // namespace kivo::httpapi
