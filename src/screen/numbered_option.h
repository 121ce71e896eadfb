#pragma once
// A row that shows one numbered menu option: "1. Yes", "❯ 2) No".

#include <optional>
#include <string>
#include <string_view>

namespace kivo::screen {

struct NumberedOption {
  std::string number;  // the digits as shown
  std::string label;   // the text after "." or ")", trimmed at its end
};

// An optional marker ›, ❯ or >, one or two digits, "." or ")", white space
// and the label. nullopt: the row is no numbered option.
std::optional<NumberedOption> MatchNumberedOption(std::string_view line);

// An option's text for comparison: trimmed, reduced to its label when it is a
// numbered option, lower-cased.
std::string NormalizedOptionLabel(std::string_view text);

}  // namespace kivo::screen
