#pragma once
// Request bodies of the session, quick-command and agent routes.

#include <cstddef>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace kivo::httpapi {

inline constexpr size_t kNoBodyCap = 0;

// The first JSON value of the body (what follows it is not read). A blank
// body is the error "EOF"; with a cap, a longer body is the error
// "http: request body too large".
Result<Json> DecodeJSONBody(std::string_view body, size_t cap = kNoBodyCap);

// Sentinel of DecodeJSONBody for a blank body.
const Error& ErrEmptyBody();

}  // namespace kivo::httpapi
