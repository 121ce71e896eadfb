#pragma once
// A start command as a chat message sends it, with the preset tables of the
// bridge that reads it: what each row of a start-command table begins with.

#include <string>
#include <vector>

namespace kivo::lark::testing {

struct StartCommandCase {
  std::string text;
  std::vector<std::string> codes;  // configured start presets
  std::vector<std::string> names;  // configured name presets
  std::string defaultName;
};

}  // namespace kivo::lark::testing
