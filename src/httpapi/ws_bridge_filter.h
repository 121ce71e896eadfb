#pragma once
// A terminal emulator answers some sequences in the output on its own (cursor
// reports, device attributes, colour queries), and the browser hands those
// answers over as if they were typed. They must not reach the shell as input.

#include <string>
#include <string_view>

namespace kivo::httpapi {

// The bytes of one message without the complete query replies in it: strings
// opened by ESC P, ESC ], ESC ^ or ESC _ and ended by BEL or ESC \, and
// control sequences ESC [ <parameters> ending in R, c, n, t or u. Keys such
// as arrows, function keys and bracketed-paste markers pass unchanged.
std::string FilterTerminalResponses(std::string_view data);

}  // namespace kivo::httpapi
