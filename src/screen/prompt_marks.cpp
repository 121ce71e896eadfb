#include "screen/prompt_marks.h"

#include <array>

#include "common/strings.h"
#include "common/utf8.h"
#include "screen/terminal_controls.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

namespace {

constexpr std::array<std::string_view, 4> kComposerPromptMarks = {"›", "❯", "»", ">"};

// Marks after which the agents draw the typed text without a space.
bool attachesText(std::string_view mark) { return mark == "›" || mark == "❯" || mark == "»"; }

}  // namespace

bool IsAnchorIgnorableRune(char32_t rune) {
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

}  // namespace kivo::screen
