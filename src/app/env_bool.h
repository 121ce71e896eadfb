#pragma once
// Environment look-ups of the application shell. Every reader takes the look-up as
// a parameter so that tests give their own variables instead of the process's.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::app {

// The value of a variable; an unset variable reads as the empty text.
using EnvLookup = std::function<std::string(const std::string& name)>;

// The process environment.
std::string ProcessEnv(const std::string& name);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False",
// taken exactly as written; any other text is no boolean word.
std::optional<bool> ParseBoolWord(std::string_view word);

// The variable's value, trimmed, as a boolean word; fallback when it is empty or none.
bool EnvBool(const std::string& name, bool fallback, const EnvLookup& env = ProcessEnv);

}  // namespace kivo::app
