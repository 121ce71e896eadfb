/*
 * Escapes bytes for URLs and decodes them again, with separate rules for query values and path
 * segments. RequestPath walks a pattern and picks the escaper for each placeholder by whether a
 * "?" has gone by in the pattern. Both decoders share one loop and differ only in how they treat
 * "+".
 */
#include "common/percent_encoding.h"

namespace kivo {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds the result in a local string, so out keeps its old content when an escape is bad. "%2F"
// gives 2 * 16 + 15 = 47, which is "/"; "%4" at the end fails because two digits must follow.
bool Unescape(std::string_view s, bool plus_is_space, std::string& out) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      r += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      r += ' ';
    } else {
      r += c;
    }
  }
  out = std::move(r);
  return true;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (char ch : s) {
    // Unsigned, because a negative char shifted right would index kHex out of range.
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PathSegmentEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  // "." and ".." would name the folder itself or its parent, not a value.
  const bool dotsOnly = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) && !(dotsOnly && c == '.')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Only the pattern is scanned, so a "?" or "{}" inside a value has no effect on later ones.
// "/a/{}?b={}" with "x y" twice gives "/a/x%20y?b=x+y". A placeholder without a value becomes
// empty, and surplus values are ignored.
std::string RequestPath(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto value = values.begin();
  bool inQuery = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '?') inQuery = true;
    if (pattern.compare(i, 2, "{}") == 0) {
      std::string_view v = value != values.end() ? *value++ : std::string_view();
      out += inQuery ? QueryEscape(v) : PathSegmentEscape(v);
      ++i;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

bool QueryUnescape(std::string_view s, std::string& out) { return Unescape(s, true, out); }

bool PathUnescape(std::string_view s, std::string& out) { return Unescape(s, false, out); }

}  // namespace kivo
