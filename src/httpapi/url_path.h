#pragma once
// Escaping of URL paths the way browsers and peers expect to read them back.

#include <string>
#include <string_view>

namespace kivo::httpapi {

// A decoded path escaped for a URL: letters, digits, "-_.~" and "$&+,/:;=@"
// stay, every other byte becomes %XX (upper-case hex).
std::string EscapePath(std::string_view path);
// Every byte from 0x80 up becomes %XX; the rest stays. Used on Location values.
std::string HexEscapeNonASCII(std::string_view s);

}  // namespace kivo::httpapi
