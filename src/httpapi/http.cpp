/*
 * Holds header fields as a plain list searched from the front, so repeated names and their order
 * survive. Lookups return copies, and a query lookup parses the raw query anew on each call.
 */
#include "httpapi/http.h"

#include <algorithm>

#include "common/strings.h"
#include "httpapi/query.h"

namespace kivo::httpapi {

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualIgnoringASCIICase(k, name)) return v;
  }
  return std::string();
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualIgnoringASCIICase(f.first, name); });
}

bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : fields_) {
    if (!EqualIgnoringASCIICase(k, name)) continue;
    std::string_view rest = v;
    // For "keep-alive, Upgrade" the first pass compares "keep-alive", then 11 characters are
    // dropped and " Upgrade" is compared after trimming. Without a comma, substr takes the whole
    // rest, so the last element is tested before the loop ends.
    while (true) {
      const size_t comma = rest.find(',');
      if (EqualIgnoringASCIICase(TrimUnicodeSpaceView(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualIgnoringASCIICase(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The new field goes to the end of the list, not to the old one's place. The value must not view
  // a field deleted here, since it is copied only afterwards.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualIgnoringASCIICase(f.first, name); }),
                fields_.end());
}

std::string Request::QueryValue(std::string_view key) const {
  return FirstQueryValue(ParseQuery(raw_query), key);
}

}  // namespace kivo::httpapi
