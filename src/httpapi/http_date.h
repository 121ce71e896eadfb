#pragma once
// The date form of HTTP headers: "Thu, 01 Jan 1970 00:00:01 GMT".

#include <cstdint>
#include <string>

namespace kivo::httpapi {

std::string FormatHTTPDate(int64_t unix_seconds);

}  // namespace kivo::httpapi
