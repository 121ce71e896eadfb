#include "screen/numbered_option.h"

#include <re2/re2.h>

#include "common/strings.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

std::optional<NumberedOption> MatchNumberedOption(std::string_view line) {
  static const RE2& kPattern = *new RE2(R"(^\s*(?:[›❯>]\s*)?(\d{1,2})[.)]\s+(.+?)\s*$)");
  NumberedOption option;
  if (!RE2::FullMatch(line, kPattern, &option.number, &option.label)) return std::nullopt;
  return option;
}

std::string NormalizedOptionLabel(std::string_view text) {
  std::string_view trimmed = TrimUnicodeSpaceView(text);
  if (auto option = MatchNumberedOption(trimmed)) return ToLowerUnicode(option->label);
  return ToLowerUnicode(trimmed);
}

}  // namespace kivo::screen
