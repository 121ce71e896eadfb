#pragma once
// Which callers count as this machine: peers on a loopback address, and for
// the first password also peers on an address one of this machine's own
// network interfaces holds (a browser here that opens the logged LAN address
// connects from that address), and the names a request may give this machine.

#include <string_view>

namespace kivo::httpapi {

// peer is "ip:port" or "[ipv6]:port". True for 127.0.0.0/8, ::1 and ::ffff:127.x.x.x;
// an address that does not split into host and port, or whose host is not an IP
// address, is not loopback.
bool IsLoopbackPeer(std::string_view peer);

// True when the peer's host is an address that a non-loopback interface of
// this machine holds right now; an IPv4-mapped IPv6 peer is compared as its
// IPv4 address. Loopback peers are IsLoopbackPeer's to judge.
bool IsOwnInterfacePeer(std::string_view peer);

// Whether a request's Host header ("name", "name:port", "[ipv6]:port") names
// this machine: a loopback address, "localhost" or a name under it, an address
// one of this machine's interfaces holds, or this machine's own host name.
// A page of a name made to resolve to 127.0.0.1 sends its own name here, so
// the first password is never chosen through such a page.
bool IsThisMachineHost(std::string_view host_header);

}  // namespace kivo::httpapi
