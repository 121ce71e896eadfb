#include "common/json.h"

#include "common/utf8.h"

namespace kivo {
namespace {

// "<", ">" and "&" can only appear inside strings in JSON text, so escaping them
// after the dump is the same as escaping them while writing strings.
std::string EscapeHtmlChars(std::string s) {
  size_t extra = 0;
  for (char c : s) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Replaces invalid UTF-8 in every string and key, one U+FFFD per bad byte as Go
// writes it (nlohmann's own replacement folds a truncated sequence into one).
Json Sanitized(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return ValidUTF8(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(Sanitized(e));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[ValidUTF8(it.key())] = Sanitized(it.value());
      return out;
    }
    default:
      return v;
  }
}

std::string Dump(const Json& value, int indent) {
  try {
    try {
      return EscapeHtmlChars(value.dump(indent, ' ', false, Json::error_handler_t::strict));
    } catch (const Json::type_error&) {
      // Invalid UTF-8 somewhere (terminal output is not always valid): the rare slow path.
      return EscapeHtmlChars(
          Sanitized(value).dump(indent, ' ', false, Json::error_handler_t::replace));
    }
  } catch (const std::exception&) {
    // Only allocation failures remain once invalid UTF-8 is replaced.
    return "null";
  }
}

}  // namespace

std::string JsonDump(const Json& value) { return Dump(value, -1); }

std::string JsonDumpIndented(const Json& value) { return Dump(value, 2); }

Result<Json> JsonParse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
}

std::string JsonText(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

const Json& JsonMember(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it != obj.end() ? *it : kNull;
}

const Json& JsonObjectMember(const Json& obj, const char* key) {
  static const Json kEmpty = Json::object();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : kEmpty;
}

const Json* JsonFind(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void JsonPutText(Json& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}

}  // namespace kivo
