#pragma once
// The Codex agent's context as its screen shows it: working directory, model
// and reasoning level, from the start-up header box or from the status line
// under the composer.

#include <optional>
#include <string>
#include <string_view>

#include "screen/terminal_interaction.h"

namespace kivo::screen {

// Looks at the last 80 rows: a header box ("OpenAI Codex", "model: …",
// "directory: …") first, else the lowest status line "<model> <level> fast ·
// <directory>". nullopt: no context shown. Directory and model are redacted.
std::optional<TerminalAgentContext> DetectCodexTerminalAgentContext(std::string_view screen);

// The model part and the reasoning label of "gpt-5.1-codex high": the words
// before the first reasoning word, and that word's label ("" without one).
struct CodexModelAndReasoning {
  std::string model;
  std::string reasoning;
};
CodexModelAndReasoning SplitCodexModelAndReasoning(std::string_view text);

// The path with home written as "~" (home itself, or home followed by "/").
std::string CompactTerminalDirectory(std::string_view path, std::string_view home);
// The same with the user's home directory.
std::string CompactTerminalDirectory(std::string_view path);

}  // namespace kivo::screen
