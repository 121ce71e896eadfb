/*
 * Turns a raw query string into decoded key and value pairs, looks up a value in them, and writes
 * pairs back as an escaped string. Parsing never fails as a whole: a piece that cannot be used is
 * dropped and the rest kept.
 */
#include "httpapi/query.h"

#include <algorithm>

#include "common/percent_encoding.h"

namespace kivo::httpapi {

QueryPairs ParseQuery(std::string_view raw) {
  QueryPairs out;
  while (!raw.empty()) {
    std::string_view item = raw;
    size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      // Emptying raw ends the loop after this last piece.
      raw = {};
    } else {
      item = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    if (item.empty() || item.find(';') != std::string_view::npos) continue;
    std::string_view key = item, value;
    size_t eq = item.find('=');
    // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c", and a bare "a" gets an
    // empty value.
    if (eq != std::string_view::npos) {
      key = item.substr(0, eq);
      value = item.substr(eq + 1);
    }
    std::string k, v;
    if (!QueryUnescape(key, k) || !QueryUnescape(value, v)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

std::string FirstQueryValue(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::string();
}

std::string EncodeQuerySorted(const QueryPairs& pairs) {
  QueryPairs sorted = pairs;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    // Even a pair of two empty strings writes "=", so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace kivo::httpapi
