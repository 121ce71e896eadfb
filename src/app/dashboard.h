#pragma once
// The console address that cards link to: the configured one, or this machine's first
// global address found on its network interfaces, with the port.

#include <functional>
#include <string>
#include <vector>

#include "app/config.h"

namespace kivo::app {

struct NetworkInterface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<std::string> Addresses;  // "address/prefix length", in the system's order
};

// The interfaces in the system's order; a failure to list them gives none.
using InterfaceLister = std::function<std::vector<NetworkInterface>()>;
std::vector<NetworkInterface> SystemNetworkInterfaces();

// "http://" and the first global unicast IPv4 address of an up, non-loopback
// interface (private ranges count), else "[" the first such IPv6 address "]", then
// ":" and the port ("8080" when empty); empty when there is none. Detects anew on
// every call.
std::string DetectedDashboardURLForPort(const std::string& port,
                                        const InterfaceLister& list = SystemNetworkInterfaces);
std::string DetectedDashboardURL(const Config& cfg, const InterfaceLister& list = SystemNetworkInterfaces);

// dashboard_url as stored when it is not blank, else the detected address.
std::string DashboardURLForConfig(const Config& cfg, const InterfaceLister& list = SystemNetworkInterfaces);

}  // namespace kivo::app
