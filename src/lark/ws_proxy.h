#pragma once
// The HTTP proxy a WebSocket dial goes through, chosen from the environment
// the way the platform's own clients choose it: HTTPS_PROXY for wss://,
// HTTP_PROXY for ws:// (upper case first, then lower case), NO_PROXY to
// exempt hosts, and never for localhost or a loopback address.

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace kivo::lark {

struct WsProxy {
  std::string Host;
  std::string Port;
  std::string Authorization;  // "Basic …" when the proxy address carries a user; else empty
};

using ProxyEnv = std::function<std::string(const std::string& name)>;

// No proxy (nullopt) or the one to use for host:port; an error for a proxy
// setting that cannot be used (a scheme other than http, no host).
Result<std::optional<WsProxy>> ProxyForWebSocket(bool secure, const std::string& host, const std::string& port,
                                                 const ProxyEnv& env);

// The process environment.
std::string ProcessEnv(const std::string& name);

}  // namespace kivo::lark
