#include "httpapi/websocket_upgrade.h"

#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/strings.h"
#include "httpapi/replies.h"

namespace kivo::httpapi {
namespace {

// Whether any value of the header holds token in its comma-separated list.
bool HeaderHasToken(const Request& r, std::string_view name, std::string_view token) {
  for (const std::string& value : r.headers.Values(name)) {
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      if (EqualIgnoringASCIICase(TrimUnicodeSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The host part ("host:port") of an origin such as "http://127.0.0.1:8080";
// empty for "null" and for anything without a scheme.
std::string OriginHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return std::string();
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  auto decoded = base64::Decode(key);
  return decoded.ok() && decoded->size() == 16;
}

std::string_view HttpStatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    default: return "Error";
  }
}

}  // namespace

bool SameOriginWebSocket(const Request& r) {
  std::vector<std::string> origins = r.headers.Values("Origin");
  if (origins.empty()) return true;
  std::string host = OriginHost(origins.front());
  return !host.empty() && EqualIgnoringASCIICase(host, r.headers.Get("Host"));
}

UpgradeRefusal CheckWebSocketUpgrade(const Request& r) {
  if (!HeaderHasToken(r, "Connection", "upgrade")) {
    return {400, "'upgrade' token not found in 'Connection' header"};
  }
  if (!HeaderHasToken(r, "Upgrade", "websocket")) {
    return {400, "'websocket' token not found in 'Upgrade' header"};
  }
  if (r.method != "GET") return {405, "upgrade request method is not GET"};
  if (!HeaderHasToken(r, "Sec-WebSocket-Version", "13")) {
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
