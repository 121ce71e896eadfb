/*
 * Finds a menu by working upward from the bottom of the screen. The last footer line anchors it,
 * the nearest marked row above the footer sets indentation and numbering, and RowReader, bound to
 * those two values, accepts the neighbouring rows. The title is then sought above that run. The
 * steps share indices into one vector of normalised lines, and a missing footer, marked row or
 * title ends detection with nullopt. Row options come first, navigation choices after them, and
 * the fingerprint and id are computed only once that list is complete.
 */
#include "screen/terminal_menu.h"

#include <algorithm>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "common/strings.h"
#include "common/crypto.h"
#include "screen/email_redaction.h"
#include "screen/line_classifiers.h"
#include "screen/screen_lines.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

namespace {

constexpr std::u32string_view kBoxSides = U"│┃";
constexpr size_t kMaxRows = 20;
constexpr size_t kRowsAboveCursor = 10;
constexpr size_t kTitleLookback = 4;
constexpr int kServerListDetailLines = 4;

struct MenuPatterns {
  RE2 cursorRow{R"(^(\s*)[❯›>▶]\s+(.+)$)"};
  RE2 numberedRow{R"(^\s*(\d{1,3})[.)]\s+(.+)$)"};
  RE2 tokenCount{R"(^\d+(?:\.\d+)?[kKmM]?/\d+(?:\.\d+)?[kKmM]?(?:\s|$))"};
  RE2 serverListHead{R"(^[^\p{L}\p{N}]*MCP\s+Servers\s*\(\d+/\d+\s+connected)"};
  RE2 promptMark{R"(^[❯›>▶$%#✦⏺•](?:\s|$))"};
};

const MenuPatterns& patterns() {
  static const MenuPatterns kPatterns;
  return kPatterns;
}

// A boxed picker draws "│" or "┃" at both sides of its rows; the left side
// goes (the indentation inside the box stays), the right side and the padding
// before it go.
std::string normalizeMenuLine(std::string_view line) {
  std::string_view result = line;
  // A blank line gives npos here; clamping it to the size yields an empty rest, where substr past
  // the end would throw.
  std::string_view rest = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
  if (rest.starts_with("│") || rest.starts_with("┃")) {
    result = rest;
    if (result.starts_with("│")) result.remove_prefix(std::string_view("│").size());
    if (result.starts_with("┃")) result.remove_prefix(std::string_view("┃").size());
  }
  return std::string(TrimRightChars(result, U" \t│┃"));
}

// Needs the enter key and also a way to move or leave, so "Press enter to continue" alone is no
// footer, while "Enter to select, ↑/↓ to move" is one.
bool isFooterLine(std::string_view line) {
  std::string lower = ToLowerUnicode(line);
  bool enter = Contains(lower, "enter") || Contains(lower, "回车");
  bool move = (Contains(lower, "↑") && Contains(lower, "↓")) || Contains(lower, "arrow keys") ||
              Contains(lower, "上下") || Contains(lower, "esc");
  return enter && move;
}

bool isBoxBottom(std::string_view text) { return text.starts_with("╰") || text.starts_with("└"); }

// Below the footer the agents show their input box, status lines, an MCP server
// list with its detail lines, or a context usage figure; anything else means the
// menu is not what the screen ends with.
bool tailBelowFooterIsQuiet(const std::vector<std::string>& lines, size_t footer) {
  const MenuPatterns& p = patterns();
  int toleratedDetails = 0;
  bool inUsage = false;
  for (size_t i = footer + 1; i < lines.size(); ++i) {
    std::string_view trimmed = TrimUnicodeSpaceView(lines[i]);
    if (RE2::PartialMatch(trimmed, p.serverListHead)) {
      toleratedDetails = kServerListDetailLines;
      continue;
    }
    // Each server list heading allows four indented detail lines. A prompt or numbered row is not
    // taken as a detail even when indented, because it can mean that the screen has moved past the
    // menu.
    if (toleratedDetails >= 1 && std::string_view(lines[i]).starts_with("  ") &&
        !RE2::PartialMatch(trimmed, p.promptMark) && !RE2::PartialMatch(trimmed, p.numberedRow)) {
      --toleratedDetails;
      continue;
    }
    if (ToLowerUnicode(trimmed).starts_with("recent context usage:")) {
      inUsage = true;
      continue;
    }
    // One figure such as "12.5k/200k" is accepted per usage heading; clearing the flag ends the
    // allowance.
    if (inUsage && RE2::PartialMatch(trimmed, p.tokenCount)) {
      inUsage = false;
      continue;
    }
    if (trimmed.empty() || IsPureHorizontalRuleLine(trimmed) || isBoxBottom(trimmed) ||
        IsCodexInteractionStatusLine(trimmed)) {
      continue;
    }
    return false;
  }
  return true;
}

struct RowText {
  std::string text;
  bool cursor = false;
};

// Decides whether a line belongs to the menu under the cursor and extracts its text; nullopt marks
// the edge of the run. It keeps a reference to the lines, so the vector must outlive the reader
// and stay unchanged.
class RowReader {
 public:
  RowReader(const std::vector<std::string>& lines, size_t indent, bool numbered)
      : lines_(lines), indent_(indent), numbered_(numbered) {}

  std::optional<RowText> at(size_t i) const {
    const MenuPatterns& p = patterns();
    std::string_view s = TrimChars(lines_[i], kBoxSides);
    RowText row;
    std::string markIndent;
    if (RE2::PartialMatch(s, p.cursorRow, &markIndent, &row.text)) {
      row.cursor = true;
    } else if (numbered_) {
      // Indentation is not checked in a numbered menu: the number required below does the
      // filtering, and "2. Allow once" is reduced to "Allow once".
      row.text = std::string(TrimUnicodeSpaceView(s));
    } else if (indentedUnderCursor(s)) {
      row.text = std::string(TrimUnicodeSpaceView(s));
    } else {
      return std::nullopt;
    }
    if (numbered_) {
      std::string number;
      std::string label;
      if (!RE2::PartialMatch(row.text, p.numberedRow, &number, &label)) return std::nullopt;
      row.text = label;
    }
    if (row.text.empty() || IsPureHorizontalRuleLine(row.text) || isBoxBottom(row.text)) {
      return std::nullopt;
    }
    return row;
  }

 private:
  // Rows without the mark stand where the cursor row's text starts: at least
  // the mark's indentation plus the mark and its space are blank.
  bool indentedUnderCursor(std::string_view s) const {
    // With the mark indented by 2, the first four bytes must be blank. Counting bytes works
    // because the accepted blanks are all single-byte characters.
    if (s.size() < indent_ + 2) return false;
    for (size_t k = 0; k < indent_ + 2; ++k) {
      if (s[k] != ' ' && s[k] != '\t' && s[k] != '\v' && s[k] != '\f' && s[k] != '\r' && s[k] != '\n') {
        return false;
      }
    }
    return true;
  }

  const std::vector<std::string>& lines_;
  size_t indent_;
  bool numbered_;
};

bool isTitleWording(std::string_view line) {
  std::string lower = ToLowerUnicode(TrimUnicodeSpaceView(line));
  return lower.starts_with("select ") || lower.starts_with("choose ") || Contains(lower, "选择");
}

std::string repeat(std::string_view key, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out.append(key);
  return out;
}

TerminalInteractionOption navigation(std::string id, std::string label, std::string_view input,
                                     bool enter = false) {
  TerminalInteractionOption option;
  option.ID = std::move(id);
  option.Label = std::move(label);
  option.Input = std::string(input);
  option.SubmitWithEnter = enter;
  return option;
}

// Adds a left and right choice for each effort slider line between the rows and the footer. "●
// High effort ←/→ to adjust" gives the current value "High effort"; as it becomes part of the
// labels, changing the effort also changes the fingerprint.
void appendEffortOptions(const std::vector<std::string>& lines, size_t from, size_t footer,
                         std::vector<TerminalInteractionOption>& options) {
  static constexpr std::string_view kAdjust = "←/→ to adjust";
  for (size_t i = from; i < footer; ++i) {
    std::string_view line = lines[i];
    size_t at = line.find(kAdjust);
    if (at == std::string_view::npos || !Contains(ToLowerUnicode(line), "effort")) continue;
    std::string_view value = TrimUnicodeSpaceView(line.substr(0, at));
    if (value.starts_with("●")) value = TrimUnicodeSpaceView(value.substr(std::string_view("●").size()));
    std::string current(value);
    options.push_back(navigation("effort_left", "← 调整推理强度（当前：" + current + "）", kArrowLeft));
    options.push_back(navigation("effort_right", "→ 调整推理强度（当前：" + current + "）", kArrowRight));
  }
}

}  // namespace

std::optional<TerminalInteraction> DetectTerminalMenu(std::string_view screen, std::string_view sessionID,
                                                      int64_t notifyVersion, int64_t snapshotVersion) {
  const MenuPatterns& p = patterns();
  std::string trimmedScreen = TrimVisibleText(screen);
  if (trimmedScreen.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const std::string& line : SplitVisibleLines(trimmedScreen)) lines.push_back(normalizeMenuLine(line));

  std::optional<size_t> footerAt;
  for (size_t i = lines.size(); i-- > 0;) {
    if (isFooterLine(lines[i])) {
      footerAt = i;
      break;
    }
  }
  if (!footerAt) return std::nullopt;
  const size_t footer = *footerAt;
  if (!tailBelowFooterIsQuiet(lines, footer)) return std::nullopt;

  std::optional<size_t> cursorAt;
  size_t indent = 0;
  bool numbered = false;
  for (size_t i = footer; i-- > 0;) {
    std::string markIndent;
    std::string text;
    if (RE2::PartialMatch(TrimChars(lines[i], kBoxSides), p.cursorRow, &markIndent, &text)) {
      cursorAt = i;
      indent = markIndent.size();
      numbered = RE2::PartialMatch(text, p.numberedRow);
      break;
    }
  }
  if (!cursorAt) return std::nullopt;
  const size_t cursor = *cursorAt;

  RowReader rows(lines, indent, numbered);
  // The marked line must itself pass as a row; a mark followed only by a horizontal rule, for
  // example, does not.
  if (!rows.at(cursor)) return std::nullopt;
  // The run grows both ways from the cursor until a line fails to read as a row. Both ends are
  // inclusive, and the footer stays outside.
  size_t first = cursor;
  while (first > 0 && rows.at(first - 1)) --first;
  size_t last = cursor;
  while (last + 1 < footer && rows.at(last + 1)) ++last;

  size_t windowFirst = first;
  size_t windowLast = last;
  if (last - first + 1 > kMaxRows) {
    windowFirst = std::max(first, cursor >= kRowsAboveCursor ? cursor - kRowsAboveCursor : 0);
    windowLast = std::min(last, windowFirst + kMaxRows - 1);
  }

  // The title: the nearest text above the rows, or a line that reads like a
  // question to choose a few lines further up.
  std::optional<size_t> above;
  // Starts above the whole run, not above the window, so rows cut off by the window cannot be
  // taken for the title.
  for (size_t i = first; i-- > 0;) {
    if (!IsBlank(lines[i]) && !IsPureHorizontalRuleLine(lines[i])) {
      above = i;
      break;
    }
  }
  if (!above) return std::nullopt;
  size_t titleAt = *above;
  size_t lookbackEnd = *above >= kTitleLookback ? *above - kTitleLookback : 0;
  for (size_t i = *above + 1; i-- > lookbackEnd;) {
    if (isTitleWording(lines[i])) {
      titleAt = i;
      break;
    }
  }
  std::string title(TrimUnicodeSpaceView(TrimChars(lines[titleAt], kBoxSides)));
  // A code block above a list is an agent's reply, not a picker.
  if (Contains(title, "```")) return std::nullopt;

  const std::string& footerLine = lines[footer];
  std::string footerLower = ToLowerUnicode(footerLine);
  bool multiSelect =
      Contains(footerLower, "space ") || Contains(footerLower, "space:") || Contains(footerLower, "空格");

  std::vector<TerminalInteractionOption> options;
  size_t cursorRows = 0;
  for (size_t m = windowFirst; m <= windowLast; ++m) {
    std::optional<RowText> row = rows.at(m);
    if (!row) return std::nullopt;
    if (row->cursor) ++cursorRows;
    TerminalInteractionOption option;
    option.ID = "opt_" + std::to_string(m - windowFirst + 1);
    option.Label = SanitizeForLarkAudit(row->text);
    option.Input = m > cursor ? repeat(kArrowDown, m - cursor) : repeat(kArrowUp, cursor - m);
    if (multiSelect) option.Input.push_back(' ');
    option.SubmitWithEnter = !multiSelect;
    options.push_back(std::move(option));
  }
  // Arrow counts need one definite starting point, so a second marked row in the window rules the
  // menu out.
  if (cursorRows != 1 || options.empty()) return std::nullopt;

  // Spaces only toggle rows, so a multi-select list needs a separate choice that sends Enter
  // alone.
  if (multiSelect) options.push_back(navigation("confirm", "确认选择", "", true));
  // Begins after the full run rather than after the window, so menu rows left out of the window
  // are not searched for a slider.
  appendEffortOptions(lines, last + 1, footer, options);
  if (Contains(footerLower, "s to use this session only")) {
    options.push_back(navigation("use_session", "使用当前选中项（仅本会话）", "s"));
  }
  options.push_back(navigation("up", "↑ 向上浏览", kArrowUp));
  options.push_back(navigation("down", "↓ 向下浏览", kArrowDown));
  if (Contains(footerLine, "←")) options.push_back(navigation("back", "返回上一级", kArrowLeft));
  if (Contains(footerLower, "esc")) options.push_back(navigation("cancel", "返回 / 取消", kEscapeKey));

  TerminalInteraction menu;
  // Must follow the last push_back, since navigation choices are hashed too. Current is not set on
  // these options; a moved cursor shows up through the changed arrow keystrokes. The title goes in
  // before redaction.
  menu.Fingerprint = TerminalInteractionFingerprint(kInteractionTerminalMenu, title, options);
  // The snapshot version is left out, so a redraw of the same menu under the same notify version
  // keeps its id.
  std::string idText = std::string(sessionID) + ":" + std::to_string(notifyVersion) + ":" + menu.Fingerprint;
  menu.ID = "ti_" + crypto::Hex(crypto::Sha256(idText)).substr(0, 20);
  menu.Kind = std::string(kInteractionTerminalMenu);
  menu.Title = SanitizeForLarkAudit(title);
  menu.NotifyVersion = notifyVersion;
  menu.SnapshotVersion = snapshotVersion;
  menu.Options = std::move(options);
  return menu;
}

}  // namespace kivo::screen
