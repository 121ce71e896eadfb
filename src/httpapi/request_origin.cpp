/*
 * Judges from the headers alone whether a request may come from a page of another origin.
 * CheckRequestOrigin lets requests that change nothing through, then looks at Sec-Fetch-Site, then
 * at each Origin, which IsOwnOrigin compares with the Host header under the scheme the request
 * arrived on. The first finding decides the verdict.
 */
#include "httpapi/request_origin.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/strings.h"
#include "httpapi/host_port.h"

namespace kivo::httpapi {
namespace {

// The request's one Host header as host and port.
std::optional<HostPort> RequestHost(const Request& r, std::string_view scheme) {
  std::vector<std::string> hosts = r.headers.Values("Host");
  // With no Host header, or several, there is no single address to compare with, so IsOwnOrigin
  // returns false.
  if (hosts.size() != 1) return std::nullopt;
  return ParseHostPort(TrimUnicodeSpaceView(hosts.front()), scheme);
}

bool HeaderIs(const Request& r, std::string_view name, std::string_view value) {
  for (const std::string& v : r.headers.Values(name)) {
    if (EqualIgnoringASCIICase(TrimUnicodeSpaceView(v), value)) return true;
  }
  return false;
}

}  // namespace

bool MayChangeState(const Request& r) {
  // Tested before the method, because a WebSocket handshake is normally a GET and would otherwise
  // count as harmless.
  if (r.headers.HasToken("Upgrade", "websocket")) return true;
  return r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS";
}

bool IsOwnOrigin(const Request& r, std::string_view origin) {
  const std::string_view scheme = r.tls ? "https" : "http";
  origin = TrimUnicodeSpaceView(origin);
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || !EqualIgnoringASCIICase(origin.substr(0, sep), scheme)) return false;
  auto named = ParseHostPort(origin.substr(sep + 3), scheme);
  auto own = RequestHost(r, scheme);
  return named && own && named->port == own->port && named->host == own->host;
}

ForeignRequest CheckRequestOrigin(const Request& r) {
  if (!MayChangeState(r)) return ForeignRequest::kNone;
  if (HeaderIs(r, "Sec-Fetch-Site", "cross-site") || HeaderIs(r, "Sec-Fetch-Site", "same-site")) {
    return ForeignRequest::kCrossSiteFetch;
  }
  // Every Origin the request carries must be this front's own.
  for (const std::string& origin : r.headers.Values("Origin")) {
    // Tested ahead of IsOwnOrigin, which would also turn "null" down for lacking "://" and so
    // report it as kOtherOrigin.
    if (EqualIgnoringASCIICase(TrimUnicodeSpaceView(origin), "null")) return ForeignRequest::kNullOrigin;
    if (!IsOwnOrigin(r, origin)) return ForeignRequest::kOtherOrigin;
  }
  return ForeignRequest::kNone;
}

std::string_view ForeignRequestReason(ForeignRequest verdict) {
  switch (verdict) {
    case ForeignRequest::kNone: return "none";
    case ForeignRequest::kOtherOrigin: return "another origin";
    case ForeignRequest::kNullOrigin: return "origin null";
    case ForeignRequest::kCrossSiteFetch: return "cross-site fetch";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

}  // namespace kivo::httpapi
