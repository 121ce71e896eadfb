/*
 * Reads environment variables and turns their text into booleans: EnvBool trims what the lookup
 * returns and uses the fallback when ParseBoolWord does not know the word, as with "yes" or
 * "tRUE".
 */
#include "app/env_bool.h"

#include <cstdlib>

#include "common/strings.h"

namespace kivo::app {

std::string ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // getenv gives null for an unset name, so callers cannot tell unset from empty.
  return v ? std::string(v) : std::string();
}

std::optional<bool> ParseBoolWord(std::string_view word) {
  if (word == "1" || word == "t" || word == "T" || word == "TRUE" || word == "true" ||
      word == "True") {
    return true;
  }
  if (word == "0" || word == "f" || word == "F" || word == "FALSE" || word == "false" ||
      word == "False") {
    return false;
  }
  return std::nullopt;
}

bool EnvBool(const std::string& name, bool fallback, const EnvLookup& env) {
  return ParseBoolWord(TrimUnicodeSpace(env(name))).value_or(fallback);
}

}  // namespace kivo::app
