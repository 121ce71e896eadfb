#pragma once
#include <cstddef>
#include <string>

#include "common/error.h"

namespace kivo::httpapi {

// n bytes from the secure random source in URL-safe Base64 without padding
// (24 bytes give 32 characters, 32 give 43). A failing random source is an error.
Result<std::string> RandomToken(size_t n);

}  // namespace kivo::httpapi
