#pragma once
// A text as a double-quoted string with escapes, as log lines show values
// that may hold blanks or control characters.

#include <string>
#include <string_view>

namespace kivo {

// text in double quotes: quote, backslash and control characters escaped
// (\n, \t, ... or \xNN), every invalid UTF-8 byte as \xNN, the rest as it is.
std::string QuoteText(std::string_view text);

}  // namespace kivo
