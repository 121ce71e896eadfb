/*
 * Chooses the proxy for a WebSocket dial from settings read through a callback. ProxyForWebSocket
 * picks the variable by scheme, lets loopback hosts and NO_PROXY matches go without a proxy, and
 * only then parses the proxy address, so an unusable setting is no error for an exempt host.
 */
#include "lark/ws_proxy.h"

#include <arpa/inet.h>

#include <cstdlib>

#include <boost/url/parse.hpp>

#include "common/base64.h"
#include "common/strings.h"

namespace kivo::lark {

namespace {

// An empty upper-case variable counts as unset, so the lower-case one is then read.
std::string FirstSet(const ProxyEnv& env, const char* upper, const char* lower) {
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

bool IsLoopback(const std::string& host) {
  if (EqualIgnoringASCIICase(host, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// One NO_PROXY entry: "*", a host or domain (with or without a leading dot,
// matching the name and every name below it), optionally with ":port".
bool Exempts(std::string entry, const std::string& host, const std::string& port) {
  entry = ToLowerASCII(TrimASCIISpace(entry));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  // A single colon marks a port; several mean an IPv6 address, which is compared whole.
  if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
    if (entry.substr(colon + 1) != port) return false;
    entry.resize(colon);
  }
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  const std::string name = ToLowerASCII(host);
  // The added dot keeps "badexample.com" from matching "example.com", while "api.example.com" does
  // match.
  return name == entry || (name.size() > entry.size() && name.ends_with("." + entry));
}

}  // namespace

Result<std::optional<WsProxy>> ProxyForWebSocket(bool secure, const std::string& host, const std::string& port,
                                                 const ProxyEnv& env) {
  std::string setting = TrimASCIISpace(secure ? FirstSet(env, "HTTPS_PROXY", "https_proxy")
                                              : FirstSet(env, "HTTP_PROXY", "http_proxy"));
  if (setting.empty() || IsLoopback(host)) return std::optional<WsProxy>();
  const std::string exempt = FirstSet(env, "NO_PROXY", "no_proxy");
  // For "a,b" the pieces are "a" and "b"; start is then 4, past the size of 3, and the loop ends.
  for (size_t start = 0; start <= exempt.size();) {
    size_t comma = exempt.find(',', start);
    if (comma == std::string::npos) comma = exempt.size();
    if (Exempts(exempt.substr(start, comma - start), host, port)) return std::optional<WsProxy>();
    start = comma + 1;
  }
  if (setting.find("://") == std::string::npos) setting = "http://" + setting;
  auto u = boost::urls::parse_uri(setting);
  if (!u) return Error::New("invalid proxy address " + setting + ": " + u.error().message());
  if (!EqualIgnoringASCIICase(u->scheme(), "http")) {
    return Error::New("proxy scheme " + std::string(u->scheme()) + " is not supported for the event connection");
  }
  WsProxy p;
  p.Host = std::string(u->host_address());
  if (p.Host.empty()) return Error::New("invalid proxy address " + setting + ": no host");
  p.Port = u->has_port() ? std::string(u->port()) : "80";
  if (u->has_userinfo()) {
    // user() and password() undo percent-escapes, so the encoded pair holds the real characters.
    p.Authorization = "Basic " + base64::Encode(std::string(u->user()) + ":" + std::string(u->password()));
  }
  return std::optional<WsProxy>(p);
}

std::string ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A std::string must not be built from a null pointer, so an unset variable reads as empty.
  return v ? v : "";
}

}  // namespace kivo::lark
