#pragma once
// A text as a double-quoted string with escapes, as log lines show values
// that may hold blanks or control characters.

#include <string>
#include <string_view>

namespace kivo::session {

std::string GoQuote(std::string_view s);

}  // namespace kivo::session
