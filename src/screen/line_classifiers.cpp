#include "screen/line_classifiers.h"

#include "common/strings.h"
#include "common/utf8.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

namespace {

constexpr std::u32string_view kHorizontalRuleRunes =
    U"-=_\u2014\u2015\u2500\u2501\u2504\u2505\u2508\u2509\u254C\u254D\u2550";

}  // namespace

bool IsPureHorizontalRuleLine(std::string_view line) {
  std::string_view trimmed = TrimUnicodeSpaceView(line);
  size_t runes = 0;
  for (size_t i = 0; i < trimmed.size();) {
    UTF8Char r = DecodeUTF8Char(trimmed, i);
    if (!IsUnicodeSpace(r.Code) && kHorizontalRuleRunes.find(r.Code) == std::u32string_view::npos) {
      return false;
    }
    ++runes;
    i += r.Size;
  }
  return runes >= 3;
}

bool IsCodexInteractionStatusLine(std::string_view line) {
  std::string_view trimmed = TrimUnicodeSpaceView(line);
  if (trimmed.empty()) return true;
  std::string t = ToLowerUnicode(trimmed);
  if (t.starts_with("gpt-")) return true;
  if (Contains(t, "background terminal running") || Contains(t, "esc to interrupt")) return true;
  if (Contains(t, "ctrl+o") && Contains(t, "preview")) return true;
  if (Contains(t, "comfortable view") || Contains(t, "ctrl+t transcript") || Contains(t, "ctrl+e expand")) {
    return true;
  }
  return Contains(t, "browse") && (Contains(t, "↑") || Contains(t, "↓") || Contains(t, "ctrl+"));
}

bool CodexInteractionHasActiveTail(const std::vector<std::string>& lines, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (!IsCodexInteractionStatusLine(lines[i])) return false;
  }
  return true;
}

}  // namespace kivo::screen
