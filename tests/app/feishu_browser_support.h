#pragma once
// A headless Debian Chromium for the developer-console tests, reached over
// its DevTools page connection, and small helpers around the stand-in console.

#include <memory>
#include <string>
#include <vector>

#include "app/cdp_client.h"
#include "app/cdp_connection.h"
#include "app/renderer_process.h"
#include "common/json.h"
#include "test_support.h"

namespace kivo::app::testing {

// Chromium's own background traffic stays off, so that tests reach nothing
// but loopback.
inline constexpr const char* kQuietBrowserArgs =
    "--disable-background-networking --disable-component-update --disable-sync --no-pings "
    "--disable-domain-reliability --disable-features=OptimizationHints,MediaRouter";

// The browser the tests run: CHROME_BIN, else Debian's chromium.
std::string TestChromePath();

class TestChromium {
 public:
  TestChromium();
  ~TestChromium();
  bool ok() const { return page_ != nullptr; }
  const std::string& error() const { return error_; }
  CdpClient& client() { return *client_; }
  // Navigates the page and waits for its load to finish.
  Error Navigate(const std::string& url);

 private:
  TempDir profile_;
  std::unique_ptr<RendererProcess> proc_;
  std::unique_ptr<CdpConnection> page_;
  std::unique_ptr<CdpClient> client_;
  std::string error_;
};

// Writes an executable shell script.
void WriteScript(const std::string& path, const std::string& body);

}  // namespace kivo::app::testing
