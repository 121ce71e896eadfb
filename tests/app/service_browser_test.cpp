/*
 * Checks which address is opened in the browser at start-up and which command opens it. The
 * network interfaces come from a function passed in, so the cases do not depend on the real
 * network.
 */
#include "app/service_browser.h"

#include <gtest/gtest.h>

namespace kivo::app {
namespace {

std::vector<NetworkInterface> Lan() { return {{"eth0", true, false, {"192.168.7.9/24"}}}; }
std::vector<NetworkInterface> LoopbackOnly() { return {{"lo", true, true, {"127.0.0.1/8"}}}; }

TEST(StartupBrowserURLTest, ConfiguredThenDetectedThenLocalhost) {
  struct Case {
    std::string dashboard;
    InterfaceLister list;
    std::string want;
  };
  // A dashboard address of blanks counts as not set: "  " with Lan gives the interface's address
  // without its /24, plus the port argument 18080. Several trailing slashes become one.
  const std::vector<Case> cases = {
      {"https://dev.example/kivo//", LoopbackOnly, "https://dev.example/kivo/"},
      {"  ", Lan, "http://192.168.7.9:18080/"},
      {"", LoopbackOnly, "http://localhost:18080/"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Port = "8080";  // the listener's port wins
    cfg.DashboardURL = c.dashboard;
    EXPECT_EQ(StartupBrowserURL(cfg, "18080", c.list), c.want);
  }
}

TEST(BrowserOpenCommandTest, TheOpenerOfEachSystem) {
  EXPECT_EQ(*BrowserOpenCommand("Linux", "http://x/"), (std::vector<std::string>{"xdg-open", "http://x/"}));
  EXPECT_EQ(*BrowserOpenCommand("Darwin", "http://x/"), (std::vector<std::string>{"open", "http://x/"}));
  // An unknown system is an error, not a guess, and its name is lowercased in the message.
  auto other = BrowserOpenCommand("FreeBSD", "http://x/");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "browser auto-open is unsupported on freebsd");
}

}  // namespace
}  // namespace kivo::app
