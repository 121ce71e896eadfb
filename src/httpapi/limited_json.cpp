/*
 * Reads one JSON value from a request body as a stream and then picks typed fields out of it.
 * DecodeJSONBody puts a BodyBuf over a BodyReader and lets the JSON parser pull characters through
 * it, so the parser's demand is what moves the body along. BodyBuf repairs the text and watches
 * its nesting on the way; what goes wrong there is kept in the buffer, because to the parser it
 * looks like a plain end of input. That is why the buffer is asked first once the parse is over.
 */
#include "httpapi/limited_json.h"

#include <istream>
#include <streambuf>
#include <string>

#include "common/utf8.h"

namespace kivo::httpapi {
namespace {

constexpr size_t kChunkBytes = 4096;

// Bytes at the end of text that begin a UTF-8 sequence the next chunk may
// complete; they wait for it instead of being replaced.
size_t IncompleteTail(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    // A tail of E4 BD skips BD as a continuation byte and finds E4 at back 2; it needs 3 bytes, so
    // both are held. With E4 BD A0 the lead byte sits at back 3, nothing is missing, and the
    // result is 0.
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// The body as the JSON parser reads it: chunk by chunk, only as far as the
// parser asks, every invalid UTF-8 byte turned into U+FFFD.
class BodyBuf final : public std::streambuf {
 public:
  explicit BodyBuf(BodyReader& reader) : reader_(reader) {}
  const Error& error() const { return err_; }
  bool saw_value() const { return saw_value_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (!ended_) {
      char raw[kChunkBytes];
      auto got = reader_.Read(raw, sizeof raw);
      // Bytes held from the last chunk go in front of the new ones. At the end of the body they
      // are still handed out once, as a cut-off sequence for ValidUTF8 to replace, before the next
      // call reports the end.
      std::string text = std::move(held_);
      held_.clear();
      if (!got.ok() || *got == 0) {
        if (!got.ok()) err_ = got.error();
        ended_ = true;
      } else {
        text.append(raw, *got);
        size_t tail = IncompleteTail(text);
        held_ = text.substr(text.size() - tail);
        text.resize(text.size() - tail);
      }
      if (text.empty()) continue;
      out_ = ValidUTF8(text);
      if (out_.find_first_not_of(" \t\r\n") != std::string::npos) saw_value_ = true;
      // Nesting past the limit ends the body here: the parser never reaches it.
      if (!depth_.Feed(out_)) {
        err_ = JsonDepthGuard::ErrTooDeep();
        ended_ = true;
        return traits_type::eof();
      }
      // The get area points into out_, so out_ may change only after the parser has used up all of
      // it.
      setg(out_.data(), out_.data(), out_.data() + out_.size());
      return traits_type::to_int_type(*gptr());
    }
    return traits_type::eof();
  }

 private:
  BodyReader& reader_;
  std::string held_;
  std::string out_;
  Error err_;
  JsonDepthGuard depth_;
  bool ended_ = false;
  bool saw_value_ = false;
};

// The parser's message without its library prefix ("[json.exception...] ").
std::string ParseErrorText(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.find("unexpected end of input") != std::string_view::npos) return "unexpected EOF";
  return "invalid JSON: " + std::string(what);
}

// Leaves value null without an error when obj is null, the key is missing or its value is null;
// the readers below then keep out as it was, so a caller's default survives. Otherwise value
// points into obj and must not outlive it.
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

const Error& ErrEmptyBody() {
  static const Error err = Error::New("EOF");
  return err;
}

Result<Json> DecodeJSONBody(const Request& r, size_t cap) {
  BodyReader reader(r, cap);
  BodyBuf buf(reader);
  std::istream in(&buf);
  Json value;
  std::string failure;
  try {
    in >> value;
  } catch (const std::exception& e) {
    failure = ParseErrorText(e.what());
  }
  // The reader's own failure (the cap, a broken connection) explains the rest.
  if (buf.error()) return buf.error();
  // A blank body also makes the parse fail, so this test has to come before the parser's message
  // is used.
  if (!buf.saw_value()) return ErrEmptyBody();
  if (!failure.empty()) return Error::New(failure);
  return value;
}

Error DecodeLimitedJSON(const Request& r, Json& out) {
  auto value = DecodeJSONBody(r, kLimitedJSONBytes);
  if (!value) return value.error();
  out = std::move(*value);
  return Error();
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
