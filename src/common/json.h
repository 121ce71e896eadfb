#pragma once
// JSON text as peers and browsers expect it: "<", ">" and "&" inside strings are
// written as \u003c, \u003e and \u0026, invalid UTF-8 becomes U+FFFD, nothing throws.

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
// Parses without throwing; a clear error ("invalid JSON: ...") otherwise.
Result<Json> JsonParse(std::string_view text);

// Reading members of decoded JSON without exceptions: the member's string, or
// "" when obj is not an object, lacks key or holds another type there.
std::string JsonText(const Json& obj, const char* key);
// The member itself, or a null value when obj is not an object or lacks key.
const Json& JsonMember(const Json& obj, const char* key);
// The member when it is an object, else an empty object.
const Json& JsonObjectMember(const Json& obj, const char* key);
// The member, or nullptr when obj is not an object or lacks key.
const Json* JsonFind(const Json& obj, const char* key);
// Sets key to v only when v is not empty.
void JsonPutText(Json& obj, const char* key, const std::string& v);

}  // namespace kivo
