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

}  // namespace kivo
