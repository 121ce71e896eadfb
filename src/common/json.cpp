#include "common/json.h"

#include <algorithm>
#include <streambuf>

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

// Replaces invalid UTF-8 in every string and key, one U+FFFD per bad byte, as
// peers expect to read it back (nlohmann's own replacement folds a truncated
// sequence into one).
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

template <typename J>
Result<J> ParseGuarded(std::string_view text) {
  JsonDepthGuard guard;
  if (!guard.Feed(text)) return JsonDepthGuard::ErrTooDeep();
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
}

// A stream as the parser reads it, through the depth guard: past the limit it
// ends, so the parser never builds the deeper part.
class GuardedBuf final : public std::streambuf {
 public:
  explicit GuardedBuf(std::streambuf* source) : source_(source) {}
  bool tooDeep() const { return guard_.TooDeep(); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (source_ == nullptr || guard_.TooDeep()) return traits_type::eof();
    // Only what the source holds already, or one byte: nothing past the value is taken from it.
    std::streamsize n = source_->in_avail();
    if (n > 0) {
      n = source_->sgetn(buf_, std::min<std::streamsize>(n, sizeof buf_));
    } else {
      int_type c = source_->sbumpc();
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
      buf_[0] = traits_type::to_char_type(c);
      n = 1;
    }
    if (n <= 0 || !guard_.Feed(std::string_view(buf_, static_cast<size_t>(n)))) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::streambuf* source_;
  JsonDepthGuard guard_;
  char buf_[4096];
};

}  // namespace

bool JsonDepthGuard::Feed(std::string_view text) {
  for (size_t i = 0; i < text.size() && !done_ && !tooDeep_; ++i) {
    const char c = text[i];
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (depth_ == 0) done_ = true;  // the value was one string
      }
      continue;
    }
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        break;
      case '"':
        inString_ = true;
        break;
      case '[': case '{':
        if (++depth_ > kJsonMaxDepth) tooDeep_ = true;
        break;
      case ']': case '}':
        // A stray closer ends the value for the parser as well: it fails there.
        if (--depth_ <= 0) done_ = true;
        break;
      default:
        // A number or a literal on its own holds no nesting (other bytes in
        // front of the value, a byte order mark, end nothing).
        if (depth_ == 0 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) done_ = true;
    }
  }
  return !tooDeep_;
}

const Error& JsonDepthGuard::ErrTooDeep() {
  static const Error err = Error::New("invalid JSON: nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
  return err;
}

std::string JsonDump(const Json& value) { return Dump(value, -1); }

std::string JsonDumpIndented(const Json& value) { return Dump(value, 2); }

Result<Json> JsonParse(std::string_view text) { return ParseGuarded<Json>(text); }

Result<nlohmann::json> JsonParseSorted(std::string_view text) { return ParseGuarded<nlohmann::json>(text); }

Result<Json> JsonParseFirst(std::istream& in) {
  GuardedBuf buf(in.rdbuf());
  std::istream guarded(&buf);
  Json value;
  try {
    guarded >> value;
  } catch (const std::exception& e) {
    if (buf.tooDeep()) return JsonDepthGuard::ErrTooDeep();
    return Error::New(e.what());
  }
  if (buf.tooDeep()) return JsonDepthGuard::ErrTooDeep();
  return value;
}

std::string JsonText(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool JsonReadOptionalText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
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
