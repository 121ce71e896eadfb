#include "httpapi/request_origin.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/strings.h"

namespace kivo::httpapi {
namespace {

struct HostPort {
  std::string host;  // lower-cased, an IPv6 address with its brackets
  uint16_t port = 0;
};

uint16_t DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '~' || c == '%';
}

// "host", "host:port", "[v6]" or "[v6]:port", and nothing else: no user
// information, no path. A name that begins like an address ("127.0.0.1.nip.io")
// stays one name. A missing port is the scheme's default.
std::optional<HostPort> ParseHostPort(std::string_view text, std::string_view scheme) {
  HostPort hp;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    for (char c : text.substr(1, close - 1)) {
      if (!IsHostChar(c) && c != ':') return std::nullopt;
    }
    hp.host = std::string(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    if (name.empty()) return std::nullopt;
    for (char c : name) {
      if (!IsHostChar(c)) return std::nullopt;
    }
    hp.host = std::string(name);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  hp.host = ToLowerASCII(hp.host);
  if (rest.empty()) {
    hp.port = DefaultPort(scheme);
    return hp;
  }
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
  unsigned port = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  hp.port = static_cast<uint16_t>(port);
  return hp;
}

// The request's one Host header as host and port.
std::optional<HostPort> RequestHost(const Request& r, std::string_view scheme) {
  std::vector<std::string> hosts = r.headers.Values("Host");
  if (hosts.size() != 1) return std::nullopt;
  return ParseHostPort(TrimUnicodeSpaceView(hosts.front()), scheme);
}

bool HeaderIs(const Request& r, std::string_view name, std::string_view value) {
  for (const std::string& v : r.headers.Values(name)) {
    if (EqualIgnoringASCIICase(TrimUnicodeSpaceView(v), value)) return true;
  }
  return false;
}

bool IsUpgrade(const Request& r) {
  for (const std::string& value : r.headers.Values("Upgrade")) {
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      if (EqualIgnoringASCIICase(TrimUnicodeSpaceView(rest.substr(0, comma)), "websocket")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

bool MayChangeState(const Request& r) {
  if (IsUpgrade(r)) return true;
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
  return "unknown";
}

}  // namespace kivo::httpapi
