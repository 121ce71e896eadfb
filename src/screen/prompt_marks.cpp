#include "screen/prompt_marks.h"

#include <array>

#include "common/strings.h"
#include "common/utf8.h"
#include "screen/terminal_controls.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

namespace {

constexpr std::array<std::string_view, 4> kComposerPromptMarks = {"›", "❯", "»", ">"};
constexpr std::string_view kAgentActionMark = "⏺";
constexpr std::array<std::string_view, 4> kShellPromptMarks = {"%", "$", "#", ">"};

// Marks after which the agents draw the typed text without a space.
bool attachesText(std::string_view mark) { return mark == "›" || mark == "❯" || mark == "»"; }

// The trimmed text after the last occurrence of " mark ", or nullopt.
std::optional<std::string> afterLastSpacedMark(std::string_view line, std::string_view mark) {
  for (size_t at = line.size(); at > 0;) {
    at = line.rfind(mark, at - 1);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t end = at + mark.size();
    if (at > 0 && line[at - 1] == ' ' && end < line.size() && line[end] == ' ') {
      return std::string(TrimUnicodeSpaceView(line.substr(end + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace

bool IsAnchorIgnorableRune(char32_t rune) {
  if (rune < 0xAD) return false;  // no format character below the soft hyphen
  return rune == 0xFE0E || rune == 0xFE0F || IsFormatRune(rune);
}

std::string CleanScreenLine(std::string_view line) {
  std::string stripped = StripTerminalControls(line);
  std::string out;
  out.reserve(stripped.size());
  for (size_t i = 0; i < stripped.size();) {
    UTF8Char r = DecodeUTF8Char(stripped, i);
    if (r.Code == 0xA0) {
      out.push_back(' ');
    } else if (!IsAnchorIgnorableRune(r.Code)) {
      out.append(stripped, i, r.Size);
    }
    i += r.Size;
  }
  return std::string(TrimUnicodeSpaceView(out));
}

std::optional<std::string> TrimPromptPrefix(std::string_view line, std::string_view mark) {
  if (mark.empty()) return std::nullopt;
  if (line == mark) return std::string();
  if (!line.starts_with(mark)) return std::nullopt;
  std::string_view rest = line.substr(mark.size());
  if (!attachesText(mark)) {
    if (rest.empty() || !IsUnicodeSpace(DecodeUTF8Char(rest, 0).Code)) return std::nullopt;
  }
  return std::string(TrimUnicodeSpaceView(rest));
}

std::optional<std::string> SubmittedInputPromptText(std::string_view line) {
  std::string cleaned = CleanScreenLine(line);
  for (std::string_view mark : kComposerPromptMarks) {
    if (auto text = TrimPromptPrefix(cleaned, mark)) return text;
  }
  return std::nullopt;
}

bool ContainsSubmittedInputPrompt(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (SubmittedInputPromptText(line)) return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

std::string UnwrapAgentActionName(std::string_view text) {
  std::string_view t = TrimUnicodeSpaceView(text);
  size_t open = t.find('(');
  if (open != std::string_view::npos && open > 0 && t.ends_with(')')) {
    std::string_view inner = TrimUnicodeSpaceView(t.substr(open + 1, t.size() - open - 2));
    if (!inner.empty()) return std::string(inner);
  }
  return std::string(t);
}

std::optional<std::string> InputEchoText(std::string_view line) {
  std::string cleaned = CleanScreenLine(line);
  for (std::string_view mark : kComposerPromptMarks) {
    if (auto text = TrimPromptPrefix(cleaned, mark)) return text;
  }
  if (auto text = TrimPromptPrefix(cleaned, kAgentActionMark)) return UnwrapAgentActionName(*text);
  for (std::string_view mark : kShellPromptMarks) {
    if (auto text = TrimPromptPrefix(cleaned, mark)) return text;
    if (auto text = afterLastSpacedMark(cleaned, mark)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> ShellInputEchoText(std::string_view line) {
  std::string_view t = TrimUnicodeSpaceView(line);
  for (std::string_view mark : {std::string_view("%"), std::string_view("$"), std::string_view("#")}) {
    if (auto text = TrimPromptPrefix(t, mark)) return text;
    if (t.size() > mark.size() && t.ends_with(mark) && t[t.size() - mark.size() - 1] == ' ') return std::string();
    if (auto text = afterLastSpacedMark(t, mark)) return text;
  }
  if (t.ends_with(" >")) return std::string();
  if (auto text = afterLastSpacedMark(t, ">")) return text;
  return std::nullopt;
}

}  // namespace kivo::screen
