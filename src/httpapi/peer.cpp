/*
 * Decides whether a peer or a Host header belongs to this machine. Text is first cut down to a
 * bare host and then parsed into a PeerAddress, so that the address tests compare bytes and not
 * spellings. Loopback is judged from those bytes alone, while HeldByOwnInterface asks the system
 * for its current interface list. Whatever cannot be split, parsed or looked up counts as not this
 * machine.
 */
#include "httpapi/peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "common/strings.h"
#include "httpapi/host_port.h"

namespace kivo::httpapi {
namespace {

bool SplitHost(std::string_view peer, std::string& host) {
  if (!peer.empty() && peer.front() == '[') {
    size_t close = peer.find(']');
    if (close == std::string_view::npos || close + 1 >= peer.size() || peer[close + 1] != ':') {
      return false;
    }
    // In "[::1]:8080" close is 4, so the three characters from index 1 on, "::1", are the host.
    host = std::string(peer.substr(1, close - 1));
    return true;
  }
  size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = peer.substr(0, colon);
  if (h.find(':') != std::string_view::npos) return false;  // IPv6 without brackets
  host = std::string(h);
  return true;
}

// An address in one comparable form: IPv4 (also when it came IPv4-mapped) in
// the first four bytes, IPv6 in all sixteen.
struct PeerAddress {
  bool v4 = false;
  unsigned char bytes[16] = {};

  // Comparing all sixteen bytes works for IPv4 too, since the twelve it does not use stay zero.
  bool operator==(const PeerAddress& o) const { return v4 == o.v4 && std::memcmp(bytes, o.bytes, 16) == 0; }
};

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

PeerAddress FromV6(const in6_addr& v6) {
  PeerAddress a;
  if (std::memcmp(v6.s6_addr, kMappedPrefix, 12) == 0) {
    a.v4 = true;
    std::memcpy(a.bytes, v6.s6_addr + 12, 4);
  } else {
    std::memcpy(a.bytes, v6.s6_addr, 16);
  }
  return a;
}

PeerAddress FromV4(const in_addr& v4) {
  PeerAddress a;
  a.v4 = true;
  // s_addr is in network byte order, so bytes[0] holds the first number of the address, which
  // IsLoopbackAddress tests.
  std::memcpy(a.bytes, &v4.s_addr, 4);
  return a;
}

std::optional<PeerAddress> ParseAddress(std::string host) {
  // A link-local IPv6 peer carries its zone ("fe80::1%eth0"); the address is what counts.
  if (size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return FromV4(v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return FromV6(v6);
  return std::nullopt;
}

std::optional<PeerAddress> ParsePeer(std::string_view peer) {
  std::string host;
  if (!SplitHost(peer, host)) return std::nullopt;
  return ParseAddress(std::move(host));
}

bool IsLoopbackAddress(const PeerAddress& a) {
  if (a.v4) return a.bytes[0] == 127;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes, kLoopback, 16) == 0;
}

struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

bool HeldByOwnInterface(const PeerAddress& want) {
  ifaddrs* raw = nullptr;
  // Read at every call: an address the machine gained after start counts too.
  if (getifaddrs(&raw) != 0) return false;
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
  for (const ifaddrs* it = list.get(); it; it = it->ifa_next) {
    // An interface entry may carry no address, which leaves ifa_addr null and must be skipped
    // before its family is read.
    if (!it->ifa_addr || (it->ifa_flags & IFF_LOOPBACK)) continue;
    PeerAddress held;
    if (it->ifa_addr->sa_family == AF_INET) {
      held = FromV4(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      held = FromV6(reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr);
    } else {
      continue;
    }
    if (held == want) return true;
  }
  return false;
}

}  // namespace

bool IsLoopbackPeer(std::string_view peer) {
  auto a = ParsePeer(peer);
  return a && IsLoopbackAddress(*a);
}

bool IsOwnInterfacePeer(std::string_view peer) {
  auto want = ParsePeer(peer);
  return want && HeldByOwnInterface(*want);
}

bool IsThisMachineHost(std::string_view host_header) {
  auto named = ParseHostPort(TrimUnicodeSpaceView(host_header));
  if (!named) return false;
  std::string_view host = named->host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // A fully qualified name may end in a dot; it names the same host.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  // A literal address is settled here, whether it passes or not, and does not go on to the name
  // tests below.
  if (auto a = ParseAddress(std::string(host))) return IsLoopbackAddress(*a) || HeldByOwnInterface(*a);
  // Browsers resolve localhost and its subdomains to loopback themselves.
  if (EqualIgnoringASCIICase(host, "localhost")) return true;
  constexpr std::string_view kLocalhostSuffix = ".localhost";
  // The size test is strict, so a bare ".localhost" with nothing in front of it does not match.
  if (host.size() > kLocalhostSuffix.size() &&
      EqualIgnoringASCIICase(host.substr(host.size() - kLocalhostSuffix.size()), kLocalhostSuffix)) {
    return true;
  }
  // The buffer is one byte longer than the size given to gethostname, so a name that gets cut
  // short still ends in a zero.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return false;
  return EqualIgnoringASCIICase(host, name);
}


}  // namespace kivo::httpapi
