#include "httpapi/peer.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace kivo::httpapi {
namespace {

bool SplitHost(std::string_view peer, std::string& host) {
  if (!peer.empty() && peer.front() == '[') {
    size_t close = peer.find(']');
    if (close == std::string_view::npos || close + 1 >= peer.size() || peer[close + 1] != ':') {
      return false;
    }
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

}  // namespace

bool IsLoopbackPeer(std::string_view peer) {
  std::string host;
  if (!SplitHost(peer, host)) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6.s6_addr, kLoopback, 16) == 0) return true;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
}

}  // namespace kivo::httpapi
