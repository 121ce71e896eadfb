/*
 * Builds Set-Cookie values and finds a named cookie in a request. Writing drops bytes that a name,
 * value or path may not hold, while reading passes over a cookie whose value contains one. Both
 * directions test value bytes with ValidValueByte, so what SanitizeValue lets through is also
 * accepted by ParseValue.
 */
#include "httpapi/cookies.h"

#include "common/strings.h"
#include "httpapi/http_date.h"

namespace kivo::httpapi {
namespace {

bool ValidValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool ValidNameByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

std::optional<std::string> ParseValue(std::string_view raw) {
  // The size check keeps a lone quote from counting as both ends; it stays in place and the loop
  // below rejects it.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (char c : raw) {
    if (!ValidValueByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(raw);
}

std::string SanitizeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    // A space or comma is allowed only inside quotes; other invalid bytes are dropped.
    if (ValidValueByte(static_cast<unsigned char>(c))) out += c;
  }
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

std::string SanitizePath(std::string_view v) {
  std::string out;
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    // A semicolon would end the path and start a new attribute, so it is dropped along with
    // control and non-ASCII bytes.
    if (b >= 0x20 && b < 0x7f && b != ';') out += c;
  }
  return out;
}

}  // namespace

std::string FormatSetCookie(const Cookie& c) {
  std::string out;
  for (char ch : c.name) {
    if (ValidNameByte(static_cast<unsigned char>(ch))) out += ch;
  }
  out += '=';
  out += SanitizeValue(c.value);
  if (!c.path.empty()) out += "; Path=" + SanitizePath(c.path);
  if (c.expires) out += "; Expires=" + FormatHTTPDate(*c.expires);
  if (c.max_age > 0) {
    out += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (!c.same_site.empty()) out += "; SameSite=" + c.same_site;
  return out;
}

std::optional<std::string> ReadCookie(const Request& r, std::string_view name) {
  for (const std::string& line : r.headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::string_view part = rest;
      size_t semi = rest.find(';');
      if (semi == std::string_view::npos) {
        rest = {};
      } else {
        part = rest.substr(0, semi);
        rest.remove_prefix(semi + 1);
      }
      std::string trimmed = TrimUnicodeSpace(part);
      if (trimmed.empty()) continue;
      // Views into trimmed, which lasts for this round of the loop only.
      std::string_view item = trimmed;
      // Splits at the first equals sign, so "t=a=b" gives the value "a=b".
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      if (item.substr(0, eq) != name) continue;
      auto value = ParseValue(item.substr(eq + 1));
      // A malformed value does not end the search: for sid in 'sid=a"b; sid=ok' the result is
      // "ok".
      if (value) return value;
    }
  }
  return std::nullopt;
}

}  // namespace kivo::httpapi
