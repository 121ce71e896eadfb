#pragma once
// Texts read off a screen go to chats that other people see: every e-mail
// address in them is replaced by "[email]".

#include <string>
#include <string_view>

namespace kivo::screen {

std::string SanitizeForLarkAudit(std::string_view text);

}  // namespace kivo::screen
