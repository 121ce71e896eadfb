#pragma once
#include <string>
#include <string_view>

namespace kivo {

// One single-quoted shell word: each "'" written as '\'' and the empty value as ''.
std::string ShellQuote(std::string_view value);

}  // namespace kivo
