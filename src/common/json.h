#pragma once
// JSON text as peers and browsers expect it: "<", ">" and "&" inside strings are
// written as \u003c, \u003e and \u0026, invalid UTF-8 becomes U+FFFD, nothing throws.

#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace kivo {

using Json = nlohmann::ordered_json;

// Compact form.
std::string JsonDump(const Json& value);
// Two-space indentation (files people may read), no final newline.
std::string JsonDumpIndented(const Json& value);
// How deep JSON from outside may nest (objects and arrays): walks over it
// recurse, so deeper input is refused before anything is built from it.
inline constexpr int kJsonMaxDepth = 64;

// Follows the nesting of one JSON value as its text goes by, in pieces if need
// be, counting brackets outside strings without recursion. What follows the
// first complete value is not judged.
class JsonDepthGuard {
 public:
  // False once the value nests deeper than kJsonMaxDepth (and from then on).
  bool Feed(std::string_view text);
  bool TooDeep() const { return tooDeep_; }
  // "invalid JSON: nested deeper than 64 levels"
  static const Error& ErrTooDeep();

 private:
  int depth_ = 0;
  bool done_ = false, inString_ = false, escaped_ = false, tooDeep_ = false;
};

// Parses without throwing; a clear error ("invalid JSON: ...") otherwise. Text
// nested deeper than kJsonMaxDepth is an error too. Every JSON from outside
// (platform answers and frames, request bodies, files read back) is read
// through this guard.
Result<Json> JsonParse(std::string_view text);
// The same for keys in lexical order.
Result<nlohmann::json> JsonParseSorted(std::string_view text);
// The first JSON value of a stream under the same limit; what follows it is
// neither parsed nor judged. A parse error carries the parser's own message.
Result<Json> JsonParseFirst(std::istream& in);

// Reading members of decoded JSON without exceptions: the member's string, or
// "" when obj is not an object, lacks key or holds another type there.
std::string JsonText(const Json& obj, const char* key);
// An optional text member: absent or null leaves out as it was; false when the
// member holds another type.
bool JsonReadOptionalText(const Json& obj, const char* key, std::string& out);
// The member itself, or a null value when obj is not an object or lacks key.
const Json& JsonMember(const Json& obj, const char* key);
// The member when it is an object, else an empty object.
const Json& JsonObjectMember(const Json& obj, const char* key);
// The member, or nullptr when obj is not an object or lacks key.
const Json* JsonFind(const Json& obj, const char* key);
// Sets key to v only when v is not empty.
void JsonPutText(Json& obj, const char* key, const std::string& v);

}  // namespace kivo
