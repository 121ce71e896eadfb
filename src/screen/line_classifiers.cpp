#include "screen/line_classifiers.h"

#include "common/strings.h"
#include "common/utf8.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

namespace {

constexpr std::u32string_view kHorizontalRuleRunes =
    U"-=_\u2014\u2015\u2500\u2501\u2504\u2505\u2508\u2509\u254C\u254D\u2550";

}  // namespace

bool isPureHorizontalRuleLine(std::string_view line) {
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

bool isCodexInteractionStatusLine(std::string_view line) {
  std::string_view trimmed = TrimUnicodeSpaceView(line);
  if (trimmed.empty()) return true;
  std::string t = toLower(trimmed);
  if (t.starts_with("gpt-")) return true;
  if (contains(t, "background terminal running") || contains(t, "esc to interrupt")) return true;
  if (contains(t, "ctrl+o") && contains(t, "preview")) return true;
  if (contains(t, "comfortable view") || contains(t, "ctrl+t transcript") || contains(t, "ctrl+e expand")) {
    return true;
  }
  return contains(t, "browse") && (contains(t, "↑") || contains(t, "↓") || contains(t, "ctrl+"));
}

bool codexInteractionHasActiveTail(const std::vector<std::string>& lines, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (!isCodexInteractionStatusLine(lines[i])) return false;
  }
  return true;
}

}  // namespace kivo::screen
