#pragma once
// Cookies: reading one from a request's Cookie headers and writing Set-Cookie.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpapi/http.h"

namespace kivo::httpapi {

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::optional<int64_t> expires;  // Unix seconds
  // > 0: Max-Age=n; < 0: Max-Age=0 (delete now); 0: no Max-Age attribute.
  int64_t max_age = 0;
  bool http_only = false;
  bool secure = false;
  std::string same_site;  // "Strict", "Lax", "None" or "" for none
};

// "name=value; Path=/; Expires=...; Max-Age=...; HttpOnly; Secure; SameSite=Strict".
std::string FormatSetCookie(const Cookie& c);
// The value of the first well-formed cookie called name (surrounding quotes removed).
std::optional<std::string> ReadCookie(const Request& r, std::string_view name);

}  // namespace kivo::httpapi
