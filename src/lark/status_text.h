#pragma once
// An HTTP status as a status line shows it: "503 Service Unavailable".

#include <string>

namespace kivo::lark {

std::string StatusText(int status);

}  // namespace kivo::lark
