/*
 * Sends requests to /api/runtime, with a new front for each table row, and compares the status,
 * the exact body and the number of stop calls. Control builds the RuntimeControl that a front is
 * given, and its optional callbacks decide what the route can list or stop. A row starts from the
 * defaults of Case and changes what it is about, such as the token, the peer or a missing
 * callback. The stop counter lives in the loop body, and the callback reaches it through a
 * pointer.
 */
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "test_front.h"

namespace kivo::httpapi {
namespace {

using testing::ClientRequest;
using testing::ClientResponse;
using testing::FrontOptions;
using testing::TestFront;

constexpr const char* kToken = "control-token-1";

// A null stops leaves c.stop unset, which gives a control with nothing to stop. Otherwise the
// callback keeps the raw pointer, so the counter has to outlive whatever holds the control.
RuntimeControl Control(std::atomic<int>* stops, bool with_bots) {
  RuntimeControl c;
  c.instance_id = "inst-7";
  c.token = kToken;
  c.version = "0.2.128";
  c.pid = 4242;
  if (stops != nullptr) c.stop = [stops] { ++*stops; };
  if (with_bots) {
    c.bot_statuses = [] {
      return std::vector<BotConnectionStatus>{{"default", "主助理", "connecting"},
                                              {"bot-1", "<b>", "stopped"}};
    };
  }
  return c;
}

TEST(RuntimeRoute, Table) {
  const std::string not_found = "404 page not found\n";
  struct Case {
    std::string name;
    std::string method;
    bool local = true;
    bool has_control = true;
    bool has_stop = true;
    bool has_bots = true;
    // A null pointer sends no token header at all, while "" sends the header with an empty value.
    const char* token = kToken;
    int status;
    std::string body;
    int stops = 0;
  };
  const Case cases[] = {
      {.name = "status", .method = "GET", .status = 200,
       .body = "{\"instance_id\":\"inst-7\",\"version\":\"0.2.128\",\"pid\":4242,\"bots\":["
               "{\"id\":\"default\",\"name\":\"主助理\",\"status\":\"connecting\"},"
               "{\"id\":\"bot-1\",\"name\":\"\\u003cb\\u003e\",\"status\":\"stopped\"}]}\n"},
      {.name = "status without bot list", .method = "GET", .has_bots = false, .status = 200,
       .body = "{\"instance_id\":\"inst-7\",\"version\":\"0.2.128\",\"pid\":4242,\"bots\":null}\n"},
      {.name = "stop", .method = "DELETE", .status = 200, .body = "{\"stopping\":true}\n", .stops = 1},
      {.name = "stop with nothing to stop", .method = "DELETE", .has_stop = false, .status = 404,
       .body = not_found},
      {.name = "other method", .method = "POST", .status = 405, .body = ""},
      {.name = "wrong token", .method = "GET", .token = "control-token-2", .status = 404, .body = not_found},
      {.name = "token prefix", .method = "GET", .token = "control-token", .status = 404, .body = not_found},
      {.name = "no token header", .method = "GET", .token = nullptr, .status = 404, .body = not_found},
      {.name = "remote peer", .method = "GET", .local = false, .status = 404, .body = not_found},
      {.name = "remote stop", .method = "DELETE", .local = false, .status = 404, .body = not_found},
      {.name = "front without control", .method = "GET", .has_control = false, .token = "", .status = 404,
       .body = not_found},
  };
  for (const Case& c : cases) {
    // Declared before the front and so destroyed after it, which keeps the address held by the
    // stop callback valid.
    std::atomic<int> stops{0};
    FrontOptions options;
    if (!c.local) options.Remote();
    if (c.has_control) options.runtime = Control(c.has_stop ? &stops : nullptr, c.has_bots);
    TestFront front(options);
    ClientRequest req;
    req.method = c.method;
    req.target = "/api/runtime";
    if (c.token != nullptr) req.headers.emplace_back("X-Kivo-Control-Token", c.token);
    ClientResponse res = front.Send(req);
    EXPECT_EQ(res.status, c.status) << c.name << " " << res.error;
    EXPECT_EQ(res.body, c.body) << c.name;
    // Checked for the refused rows too: a 404 or 405 must leave the callback uncalled.
    EXPECT_EQ(stops.load(), c.stops) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(res.Header("Content-Type"), "application/json") << c.name;
    }
  }
}

}  // namespace
}  // namespace kivo::httpapi
