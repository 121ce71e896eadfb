/*
 * Works out the console URL. A configured dashboard_url wins; otherwise the lister supplies
 * interfaces with their "address/prefix" texts, which are parsed into bytes and filtered by
 * UsableForDashboard. The first IPv4 hit is returned at once, while the first IPv6 hit is held
 * back as the fallback. SystemNetworkInterfaces is the default lister, and its ordering decides
 * which address is met first.
 */
#include "app/dashboard.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>

#include "common/strings.h"

namespace kivo::app {
namespace {

struct Address {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};  // v4 uses the first four
};

// "address/prefix"; an IPv4 address written in IPv6 form counts as IPv4.
std::optional<Address> ParseInterfaceAddress(const std::string& text) {
  auto slash = text.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string host = text.substr(0, slash);
  const std::string prefix = text.substr(slash + 1);
  // Three digits at most keep stoi from overflowing; the real upper limit, 32 or 128, is checked
  // per family below.
  if (!IsASCIIDigits(prefix) || prefix.size() > 3) return std::nullopt;
  const int bits = std::stoi(prefix);
  Address a;
  if (host.find(':') != std::string::npos) {
    if (bits > 128 || ::inet_pton(AF_INET6, host.c_str(), a.bytes.data()) != 1) return std::nullopt;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
      std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
      std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
      a.v4 = true;
    }
    return a;
  }
  if (bits > 32 || ::inet_pton(AF_INET, host.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.v4 = true;
  return a;
}

// Global unicast without loopback and link-local: private ranges and unique local
// IPv6 addresses count; unspecified, multicast and limited broadcast do not.
bool UsableForDashboard(const Address& a) {
  const auto& b = a.bytes;
  if (a.v4) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
    if (b[0] == 127) return false;
    // Multicast is 224 to 239: 239 & 0xf0 is 0xe0 and is refused, while 223 & 0xf0 is 0xd0 and
    // passes.
    if ((b[0] & 0xf0) == 0xe0) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
  }
  // Fifteen zero bytes followed by 0 or 1 are :: and ::1, the unspecified and the loopback
  // address.
  bool zero_head = std::all_of(b.begin(), b.begin() + 15, [](unsigned char c) { return c == 0; });
  if (zero_head && (b[15] == 0 || b[15] == 1)) return false;
  if (b[0] == 0xff) return false;
  // Link-local is fe80::/10, so only the top two bits of the second byte count: fe80 to febf
  // match, fec0 does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  return true;
}

std::string AddressText(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.v4 ? AF_INET : AF_INET6, a.bytes.data(), buf, sizeof buf);
  return buf;
}

int PrefixBits(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

}  // namespace

std::vector<NetworkInterface> SystemNetworkInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return {};
  std::vector<NetworkInterface> out;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    // getifaddrs yields an entry per address, so one interface can come up several times. Later
    // entries add their address to the first record, whose flags stand.
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const NetworkInterface& n) { return n.Name == it->ifa_name; });
    if (found == out.end()) {
      NetworkInterface n;
      n.Name = it->ifa_name;
      n.Up = (it->ifa_flags & IFF_UP) != 0;
      n.Loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(n));
      found = out.end() - 1;
    }
    // The record exists before this test, so an interface without an IP address is still listed,
    // with no addresses.
    const sockaddr* sa = it->ifa_addr;
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* raw = sa->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    if (::inet_ntop(sa->sa_family, raw, buf, sizeof buf) == nullptr) continue;
    found->Addresses.push_back(std::string(buf) + "/" + std::to_string(PrefixBits(it->ifa_netmask)));
  }
  ::freeifaddrs(head);
  // The system numbers its interfaces; that numbering is the order people see in
  // "ip link", while getifaddrs groups its entries by address family.
  std::stable_sort(out.begin(), out.end(), [](const NetworkInterface& a, const NetworkInterface& b) {
    unsigned ia = ::if_nametoindex(a.Name.c_str());
    unsigned ib = ::if_nametoindex(b.Name.c_str());
    // Index 0 means the name could not be resolved; such interfaces go to the end, and the stable
    // sort keeps their order among themselves.
    if (ia == 0) ia = UINT32_MAX;
    if (ib == 0) ib = UINT32_MAX;
    return ia < ib;
  });
  return out;
}

std::string DetectedDashboardURLForPort(const std::string& port, const InterfaceLister& list) {
  const std::string p = port.empty() ? kDefaultPort : port;
  std::optional<Address> first_v6;
  for (const auto& iface : list()) {
    if (!iface.Up || iface.Loopback) continue;
    for (const auto& text : iface.Addresses) {
      auto a = ParseInterfaceAddress(text);
      if (!a || !UsableForDashboard(*a)) continue;
      // Returning here lets an IPv4 address on a later interface win over an IPv6 address already
      // found.
      if (a->v4) return "http://" + AddressText(*a) + ":" + p;
      if (!first_v6) first_v6 = a;
    }
  }
  // The brackets separate the colons of the IPv6 address from the one before the port.
  if (first_v6) return "http://[" + AddressText(*first_v6) + "]:" + p;
  return "";
}

std::string DetectedDashboardURL(const Config& cfg, const InterfaceLister& list) {
  return DetectedDashboardURLForPort(cfg.Port, list);
}

std::string DashboardURLForConfig(const Config& cfg, const InterfaceLister& list) {
  if (!TrimUnicodeSpace(cfg.DashboardURL).empty()) return cfg.DashboardURL;
  return DetectedDashboardURL(cfg, list);
}

}  // namespace kivo::app
