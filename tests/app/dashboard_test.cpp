/*
 * Checks how the console link is chosen, using made-up interface lists, a configured address and
 * finally the machine's real interfaces. Detection gets its interfaces by calling a function, so a
 * test decides what it sees and can count how often it asks. In the table, IPv4 on any running
 * interface beats IPv6, the first IPv6 is the fallback, and an empty string means that no address
 * was fit for a link.
 */
#include "app/dashboard.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace kivo::app {
namespace {

NetworkInterface Up(std::string name, std::vector<std::string> addrs) {
  return {std::move(name), true, false, std::move(addrs)};
}

const NetworkInterface kLoopback{"lo", true, true, {"127.0.0.1/8", "::1/128"}};

TEST(DashboardTest, DetectionPicksTheFirstGlobalAddress) {
  const struct {
    const char* name;
    std::vector<NetworkInterface> ifaces;
    std::string port;
    std::string want;
  } cases[] = {
      {"loopback only", {kLoopback}, "8080", ""},
      {"no interfaces", {}, "8080", ""},
      {"private IPv4 beats link-local IPv6", {kLoopback, Up("eth0", {"fe80::1/64", "192.168.1.5/24"})}, "8080",
       "http://192.168.1.5:8080"},
      {"a down interface is ignored",
       {{"eth0", false, false, {"10.0.0.2/8"}}, Up("wlan0", {"2001:db8::5/64"})}, "8080",
       "http://[2001:db8::5]:8080"},
      {"a loopback interface with a global address is ignored",
       {{"lo", true, true, {"10.9.9.9/32"}}}, "8080", ""},
      {"IPv4 on a later interface wins over IPv6 on an earlier one",
       {Up("eth0", {"2001:db8::1/64"}), Up("eth1", {"10.1.2.3/16"})}, "9090", "http://10.1.2.3:9090"},
      {"first IPv6 remembered", {Up("a", {"2001:db8::a/64"}), Up("b", {"2001:db8::b/64"})}, "1", "http://[2001:db8::a]:1"},
      {"empty port is 8080", {Up("eth0", {"172.16.0.9/12"})}, "", "http://172.16.0.9:8080"},
      {"unreadable addresses are skipped",
       {Up("eth0", {"garbage", "10.0.0.1", "10.0.0.1/33", "fe80::zz/64", "/24", "10.0.0.7/24"})}, "8080",
       "http://10.0.0.7:8080"},
      {"not for a console link",
       {Up("eth0", {"0.0.0.0/0", "255.255.255.255/32", "169.254.3.4/16", "224.0.0.1/4", "127.0.0.2/8",
                    "::/0", "::1/128", "ff02::1/16", "fe80::abcd/10"})},
       "8080", ""},
      {"IPv4 in IPv6 form counts as IPv4", {Up("eth0", {"2001:db8::9/64", "::ffff:10.20.30.40/104"})}, "8080",
       "http://10.20.30.40:8080"},
      {"mapped loopback is loopback", {Up("eth0", {"::ffff:127.0.0.1/104"})}, "8080", ""},
      {"unique local IPv6 counts", {Up("eth0", {"fd12:3456::1/64"})}, "8080", "http://[fd12:3456::1]:8080"},
      {"IPv6 in canonical form", {Up("eth0", {"2001:0DB8:0000:0000:0000:0000:0000:0001/64"})}, "8080",
       "http://[2001:db8::1]:8080"},
  };
  for (const auto& tc : cases) {
    auto ifaces = tc.ifaces;
    EXPECT_EQ(DetectedDashboardURLForPort(tc.port, [&] { return ifaces; }), tc.want) << tc.name;
  }
}

TEST(DashboardTest, ConfiguredAddressComesWithoutDetection) {
  int listings = 0;
  InterfaceLister list = [&] {
    ++listings;
    return std::vector<NetworkInterface>{Up("eth0", {"10.0.0.5/8"})};
  };
  Config c;
  c.Port = "9000";
  c.DashboardURL = " https://dev.example/console/ ";
  // A configured address comes back untouched, with its blanks and final slash, and the lister is
  // not called.
  EXPECT_EQ(DashboardURLForConfig(c, list), " https://dev.example/console/ ");
  EXPECT_EQ(listings, 0);

  // Blanks alone count as not configured, so detection runs with the configured port.
  c.DashboardURL = "  ";
  EXPECT_EQ(DashboardURLForConfig(c, list), "http://10.0.0.5:9000");
  EXPECT_EQ(DetectedDashboardURL(c, list), "http://10.0.0.5:9000");
  EXPECT_EQ(listings, 2);  // nothing is cached
}

TEST(DashboardTest, SystemListingMarksTheLoopbackInterface) {
  auto ifaces = SystemNetworkInterfaces();
  // The interface is found by address, because its name differs between systems.
  auto lo = std::find_if(ifaces.begin(), ifaces.end(), [](const NetworkInterface& n) {
    return std::find(n.Addresses.begin(), n.Addresses.end(), "127.0.0.1/8") != n.Addresses.end();
  });
  if (lo == ifaces.end()) GTEST_SKIP() << "this machine has no 127.0.0.1/8";
  EXPECT_TRUE(lo->Loopback);
  EXPECT_TRUE(lo->Up);
  // Whatever this machine has, its loopback never becomes the console link.
  EXPECT_EQ(DetectedDashboardURLForPort("8080").find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace kivo::app
