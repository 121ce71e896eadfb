#pragma once
// The host and port a request names in its Host header, or an origin after
// its scheme: "host", "host:port", "[v6]" or "[v6]:port", and nothing else (no
// user information, no path). A name that begins like an address
// ("127.0.0.1.nip.io") stays one name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::httpapi {

struct HostPort {
  std::string host;  // lower-cased; an IPv6 address keeps its brackets
  uint16_t port = 0;
};

// A missing port is the scheme's default (443 for "https", else 80).
std::optional<HostPort> ParseHostPort(std::string_view text, std::string_view scheme = "http");

}  // namespace kivo::httpapi
