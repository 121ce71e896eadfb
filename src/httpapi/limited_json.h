#pragma once
// Small JSON request bodies: a size cap, one value, and typed field reads.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "httpapi/http.h"

namespace kivo::httpapi {

inline constexpr size_t kLimitedJSONBytes = 65536;

// Decodes the first JSON value of the body into out; what follows it is not
// read. A body over 65536 bytes or malformed JSON is an error whose text the
// handler answers with 400.
Error DecodeLimitedJSON(const Request& r, Json& out);

// Reads obj[key] when present and not null; a value of another type is an error.
// A body that is not an object (null excepted) is an error as well.
Error ReadJsonString(const Json& obj, std::string_view key, std::string& out);
Error ReadJsonBool(const Json& obj, std::string_view key, bool& out);

}  // namespace kivo::httpapi
