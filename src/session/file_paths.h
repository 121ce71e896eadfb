#pragma once
// Local file paths as the session runtime builds them.

#include <string>
#include <string_view>

namespace kivo::session {

// The path made absolute against the current directory and cleaned; empty on failure.
std::string AbsPath(std::string_view p);
// The elements joined with "/" and cleaned; empty elements are skipped ("" when all are).
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);

}  // namespace kivo::session
