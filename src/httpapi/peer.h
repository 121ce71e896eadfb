#pragma once
// Which callers count as this machine: peers on a loopback address.

#include <string_view>

namespace kivo::httpapi {

// peer is "ip:port" or "[ipv6]:port". True for 127.0.0.0/8, ::1 and ::ffff:127.x.x.x;
// an address that does not split into host and port, or whose host is not an IP
// address, is not loopback.
bool IsLoopbackPeer(std::string_view peer);

}  // namespace kivo::httpapi
