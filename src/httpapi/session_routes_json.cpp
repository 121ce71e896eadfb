/*
 * Turns body text into a JSON value or an error: size cap first, then blankness, then parsing,
 * with parser exceptions caught and reworded as short messages.
 */
#include "httpapi/session_routes_json.h"

#include <sstream>
#include <string>

namespace kivo::httpapi {

const Error& ErrEmptyBody() {
  static const Error err = Error::New("EOF");
  return err;
}

Result<Json> DecodeJSONBody(std::string_view body, size_t cap) {
  if (cap != kNoBodyCap && body.size() > cap) return Error::New("http: request body too large");
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return ErrEmptyBody();
  try {
    // Stream extraction stops after one value, whereas Json::parse would reject trailing text.
    std::istringstream in{std::string(body)};
    Json value;
    in >> value;
    return value;
  } catch (const std::exception& e) {
    std::string_view what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest reads on its own.
    if (!what.empty() && what.front() == '[') {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // Truncated input such as {"a":1 gets its own message, apart from other syntax errors.
    if (what.find("unexpected end of input") != std::string_view::npos) {
      return Error::New("unexpected EOF");
    }
    return Error::New("invalid JSON: " + std::string(what));
  }
}

}  // namespace kivo::httpapi
