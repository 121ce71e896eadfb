/*
 * Cuts the text into a host and a remainder, at the closing bracket or else at the first colon,
 * then reads the remainder as a port. Every malformed part gives nullopt, never a half-filled
 * result.
 */
#include "httpapi/host_port.h"

#include "common/strings.h"

namespace kivo::httpapi {
namespace {

uint16_t DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '~' || c == '%';
}

}  // namespace

std::optional<HostPort> ParseHostPort(std::string_view text, std::string_view scheme) {
  HostPort hp;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // In "[]" the closing bracket is at index 1, so empty brackets are refused here.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    for (char c : text.substr(1, close - 1)) {
      if (!IsHostChar(c) && c != ':') return std::nullopt;
    }
    hp.host = std::string(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    // An IPv6 address without brackets fails: "::1" leaves an empty name, and "fe80::1" leaves
    // "::1", whose second colon is no digit.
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
  // A colon and one to five digits, so the sum below stays under 100000 and cannot overflow;
  // ":00080" gives 80.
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

}  // namespace kivo::httpapi
