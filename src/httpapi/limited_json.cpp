#include "httpapi/limited_json.h"

#include <sstream>

namespace kivo::httpapi {
namespace {

std::string ParseErrorText(std::string_view what) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest reads on its own.
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.find("unexpected end of input") != std::string_view::npos) return "unexpected EOF";
  return "invalid JSON: " + std::string(what);
}

Error Field(const Json& obj, std::string_view key, const Json*& value) {
  value = nullptr;
  if (obj.is_null()) return Error();
  if (!obj.is_object()) {
    return Error::New(std::string("json: cannot unmarshal ") + obj.type_name() +
                      " into an object");
  }
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  value = &*it;
  return Error();
}

Error TypeError(const Json& value, std::string_view key, std::string_view want) {
  return Error::New(std::string("json: cannot unmarshal ") + value.type_name() +
                    " into field " + std::string(key) + " of type " + std::string(want));
}

}  // namespace

Error DecodeLimitedJSON(const Request& r, Json& out) {
  if (r.body.size() > kLimitedJSONBytes) return Error::New("http: request body too large");
  if (r.body.find_first_not_of(" \t\r\n") == std::string::npos) return Error::New("EOF");
  try {
    std::istringstream in(r.body);
    Json value;
    in >> value;
    out = std::move(value);
    return Error();
  } catch (const std::exception& e) {
    return Error::New(ParseErrorText(e.what()));
  }
}

Error ReadJsonString(const Json& obj, std::string_view key, std::string& out) {
  const Json* value = nullptr;
  if (Error err = Field(obj, key, value)) return err;
  if (value == nullptr) return Error();
  if (!value->is_string()) return TypeError(*value, key, "string");
  out = value->get<std::string>();
  return Error();
}

Error ReadJsonBool(const Json& obj, std::string_view key, bool& out) {
  const Json* value = nullptr;
  if (Error err = Field(obj, key, value)) return err;
  if (value == nullptr) return Error();
  if (!value->is_boolean()) return TypeError(*value, key, "bool");
  out = value->get<bool>();
  return Error();
}

}  // namespace kivo::httpapi
