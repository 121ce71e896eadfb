#pragma once
// The chat command "/c" asks for the round's screen as it is, without the
// card shaping.

#include <string_view>

namespace kivo::screen {

// The trimmed input is "/c", or "/c" followed by a space and more.
bool IsRawLarkNotifyInput(std::string_view input);

}  // namespace kivo::screen
