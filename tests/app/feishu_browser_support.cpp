/*
 * Runs a headless browser as a child process and drives one of its pages over the DevTools
 * protocol; it also writes the shell scripts that play the part of programs. The constructor
 * starts the browser, reads its port from the profile folder, asks for the list of pages and
 * connects to one. A failed start is kept as a message, so callers check ok() before they use
 * client() or Navigate().
 */
#include "feishu_browser_support.h"

#include <csignal>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "common/http_client.h"
#include "common/strings.h"

namespace kivo::app::testing {

std::string TestChromePath() {
  // A variable that is set but empty counts as unset.
  if (const char* bin = std::getenv("CHROME_BIN"); bin && *bin) return bin;
  return "/usr/bin/chromium";
}

TestChromium::TestChromium() {
  std::vector<std::string> args = {"--headless=new", "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                                   "--disable-gpu", "--remote-debugging-address=127.0.0.1",
                                   "--remote-debugging-port=0", "--user-data-dir=" + profile_.path(),
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--no-pings", "--disable-domain-reliability",
                                   "--disable-features=OptimizationHints,MediaRouter", "about:blank"};
  auto started = RendererProcess::Start(TestChromePath(), args);
  if (!started) {
    error_ = started.error().message();
    return;
  }
  proc_ = std::move(*started);
  // The browser writes its port once it listens; wait for it (up to 30 s).
  for (int i = 0; i < 300 && !page_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(profile_ / "DevToolsActivePort");
    std::string port;
    // A file that is missing or still empty costs one more round of waiting.
    if (!std::getline(in, port) || port.empty()) continue;
    HttpRequest req{"GET", "http://127.0.0.1:" + port + "/json/list", {}, "", std::chrono::milliseconds(3000)};
    auto resp = HttpDo(req);
    if (!resp) continue;
    auto list = JsonParse(resp->body);
    if (!list || !list->is_array()) continue;
    for (const auto& t : *list) {
      if (t.value("type", "") != "page") continue;
      auto conn = DialCdp(t.value("webSocketDebuggerUrl", ""), std::chrono::seconds(5));
      if (conn) {
        page_ = std::move(*conn);
        break;
      }
    }
  }
  if (!page_) {
    error_ = "no page connection";
    return;
  }
  // client_ is declared after page_ and so is destroyed first, while the connection it uses still
  // exists.
  client_ = std::make_unique<CdpClient>(*page_);
}

TestChromium::~TestChromium() {
  if (page_) page_->Close();
  if (proc_) {
    // The signal goes to the whole group, so the browser's helper processes end too.
    proc_->SignalGroup(SIGKILL);
    (void)proc_->Wait();
  }
}

Error TestChromium::Navigate(const std::string& url) {
  // The id -100 ties the reply awaited below to this request.
  if (Error err = client_->Send(-100, "Page.navigate", Json{{"url", url}})) return err;
  auto reply = client_->AwaitReply(-100);
  if (!reply) return reply.error();
  // Loaded once the document is complete; the page's scripts have run then.
  for (int i = 0; i < 200; ++i) {
    auto state = client_->Evaluate("document.readyState + ' ' + location.href");
    // Only the beginning is compared, so an address that gains a fragment still counts.
    if (state && state->is_string() && state->get<std::string>().rfind("complete " + url, 0) == 0) return Error();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error::New("page did not load: " + url);
}

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream out(path);
  out << "#!/bin/sh\n" << body;
  // Closing flushes the text and leaves no writer on the file, which could otherwise stop it from
  // being run.
  out.close();
  ::chmod(path.c_str(), 0755);
}

}  // namespace kivo::app::testing
