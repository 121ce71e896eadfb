#include "screen/line_classifiers.h"

#include <optional>

#include "common/strings.h"
#include "common/utf8.h"
#include "screen/prompt_marks.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

namespace {

constexpr std::u32string_view kHorizontalRuleRunes =
    U"-=_\u2014\u2015\u2500\u2501\u2504\u2505\u2508\u2509\u254C\u254D\u2550";

constexpr std::u32string_view kCodexResponseBlockMarks =
    U"\u2022\u23FA\u25A0\u25AA\u25B8\u25C6\u25C7\u25CF\u26A0\u2726";

// The lines of text with CR LF read as LF, the kept ones joined again.
template <typename Keep>
std::string keepLines(std::string_view text, Keep keep) {
  std::string out;
  bool first = true;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (keep(line)) {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace

bool IsTransientStatusLine(std::string_view line) {
  std::string t = ToLowerUnicode(line);
  return Contains(t, "working (") || t.starts_with("worked for ") || t.starts_with("context left ") ||
         t.starts_with("tokens used ") || Contains(t, "esc to interrupt") ||
         (Contains(t, "background terminal") && Contains(t, "running")) || Contains(t, "/ps to view") ||
         Contains(t, "/stop to close") || Contains(t, "falling back from websockets") ||
         Contains(t, "stream disconnected before completion");
}

bool ContainsTransientStatusLine(std::string_view text) {
  bool found = false;
  (void)keepLines(text, [&](std::string_view line) {  // only found is read
    if (!found && IsTransientStatusLine(TrimUnicodeSpaceView(line))) found = true;
    return false;
  });
  return found;
}

bool IsPromptStatusLine(std::string_view line) {
  return ToLowerUnicode(line).starts_with("gpt-") && Contains(line, "~");
}

bool IsCodexSuggestionLine(std::string_view line) {
  static const std::vector<std::string_view> kSuggestions = {
      "implement {feature}", "find and fix a bug in @filename", "improve documentation in @filename",
      "run /review on my current changes", "use /skills to list available skills"};
  std::string_view trimmed = TrimUnicodeSpaceView(line);
  const std::string lower = ToLowerUnicode(trimmed);
  if (StartsWithAny(lower, kSuggestions)) return true;
  // Behind a prompt mark: only a row that holds a suggestion somewhere can.
  bool anywhere = false;
  for (std::string_view s : kSuggestions) anywhere = anywhere || Contains(lower, s);
  if (!anywhere) return false;
  std::optional<std::string> echo = InputEchoText(trimmed);
  return echo && StartsWithAny(ToLowerUnicode(*echo), kSuggestions);
}

bool StartsCodexResponseBlock(std::string_view line) {
  std::string_view trimmed = TrimUnicodeSpaceView(line);
  if (trimmed.empty()) return false;
  return kCodexResponseBlockMarks.find(DecodeUTF8Char(trimmed, 0).Code) != std::u32string_view::npos;
}

std::string DropCodexPromptStatusLines(std::string_view text) {
  return keepLines(text, [](std::string_view line) {
    std::string_view t = TrimUnicodeSpaceView(line);
    return !IsPromptStatusLine(t) && !IsTransientStatusLine(t);
  });
}

std::string DropCodexFooterStatusLines(std::string_view text) {
  return keepLines(text, [](std::string_view line) { return !IsPromptStatusLine(TrimUnicodeSpaceView(line)); });
}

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
