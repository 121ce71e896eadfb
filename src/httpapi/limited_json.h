#pragma once
// JSON request bodies: one value read from the body as it arrives, with the
// route's cap, and typed field reads.

#include <cstddef>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "httpapi/http.h"
#include "httpapi/request_body.h"

namespace kivo::httpapi {

inline constexpr size_t kLimitedJSONBytes = 65536;

// Decodes the first JSON value of the body, reading no further than that
// value needs: what follows it, padding included, is neither read nor judged.
// Invalid UTF-8 inside a string reads as U+FFFD. Errors: "EOF" for a blank
// body (ErrEmptyBody), "unexpected EOF" for one that ends inside the value,
// ErrBodyTooLarge when the value runs past cap (kNoBodyCap: none of the
// route's own), else "invalid JSON: " and what is wrong.
Result<Json> DecodeJSONBody(const Request& r, size_t cap);

// The small-body form of the settings routes: DecodeJSONBody with a cap of
// kLimitedJSONBytes. Handlers answer its error with 400 and its text.
Error DecodeLimitedJSON(const Request& r, Json& out);

// Sentinel of DecodeJSONBody for a blank body.
const Error& ErrEmptyBody();

// Reads obj[key] when present and not null; a value of another type is an error.
// A body that is not an object (null excepted) is an error as well.
Error ReadJsonString(const Json& obj, std::string_view key, std::string& out);
Error ReadJsonBool(const Json& obj, std::string_view key, bool& out);

}  // namespace kivo::httpapi
