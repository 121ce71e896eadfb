#pragma once
// HTTPS requests to outside services (Feishu/Lark and the like) through libcurl.
// Proxy variables of the environment (https_proxy, no_proxy, ...) apply as libcurl reads them.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace kivo {

struct HttpRequest {
  std::string method, url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10000};  // the whole exchange, connection included
  // The caller's context: its end aborts the exchange (noticed within about a
  // second, as libcurl reports its progress), an error that Is its Err().
  std::optional<Context> ctx{};
};

struct HttpResponse {
  int status;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order
  std::string body;
};

// One exchange. A transport failure (no connection, time-out, broken reply) is an
// error; any HTTP status is a response. Redirects are not followed.
Result<HttpResponse> HttpDo(const HttpRequest& req);

// First value of a header, matched without regard to case; empty when absent.
std::string HeaderValue(const HttpResponse& resp, std::string_view name);

// The no-proxy list for libcurl: loopback never goes through a proxy, and the
// user's own no_proxy (or NO_PROXY) list still applies. CURLOPT_NOPROXY replaces
// the variable, so both are given.
std::string NoProxyList();

}  // namespace kivo
