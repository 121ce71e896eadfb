/*
 * Undoes soft wraps by walking neighbouring rows and dropping the newline between two when their
 * trimmed edges show that the text runs on. A fence flag carried along the walk leaves code blocks
 * as they are. Each pair is judged on the rows as they came in, not on the joined output.
 */
#include "cards/wrapped_lines.h"

#include <vector>

#include <utf8proc.h>

#include "common/strings.h"
#include "common/utf8.h"
#include "screen/screen_lines.h"
#include "screen/unicode_text.h"

namespace kivo::cards {

namespace {

bool isLarkLineBreakSeparator(char32_t r) {
  if (IsUnicodeSpace(r)) return true;
  // Letters, marks and digits reach the default, so a break between "wor" and "ld" may be joined
  // while one after a comma stays.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool isDecimalDigit(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

bool isCJKListNumber(char32_t r) { return std::u32string_view(U"一二三四五六七八九十").find(r) != std::u32string_view::npos; }

bool startsWithOrderedListMarker(std::string_view t) {
  if (t.empty()) return false;
  UTF8Char first = DecodeUTF8Char(t, 0);
  // One numeral followed directly by its mark is a list item, as in "三、"; a numeral that starts an
  // ordinary sentence is not.
  if (isCJKListNumber(first.Code)) {
    if (first.Size >= t.size()) return false;
    char32_t next = DecodeUTF8Char(t, first.Size).Code;
    return std::u32string_view(U").、）．").find(next) != std::u32string_view::npos;
  }
  size_t at = 0;
  size_t digits = 0;
  while (at < t.size()) {
    UTF8Char r = DecodeUTF8Char(t, at);
    if (!isDecimalDigit(r.Code)) break;
    ++digits;
    at += r.Size;
  }
  // "12." is a marker, but "12345." and a bare "12" are not, so a long number broken across rows
  // can still be joined.
  if (digits == 0 || digits > 4 || at >= t.size()) return false;
  char32_t next = DecodeUTF8Char(t, at).Code;
  return std::u32string_view(U").、．").find(next) != std::u32string_view::npos;
}

bool startsWithNumberedDiffLine(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == 0) return false;
  size_t spaces = i;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  // At least one blank must stand between number and sign: "12 +x" matches, "12+x" does not.
  if (i == spaces || i >= t.size()) return false;
  return t[i] == '+' || t[i] == '-';
}

bool shouldMergeTerminalWrappedLineBreak(std::string_view previous, std::string_view line) {
  std::string_view p = TrimUnicodeSpaceView(previous);
  std::string_view l = TrimUnicodeSpaceView(line);
  // Blank rows separate paragraphs, so the breaks around them stay. The test also ensures that
  // both decodes below have a character to read.
  if (p.empty() || l.empty()) return false;
  if (isLarkLineBreakSeparator(DecodeLastUTF8Char(p).Code)) return false;
  if (isLarkLineBreakSeparator(DecodeUTF8Char(l, 0).Code)) return false;
  return !startsWithOrderedListMarker(l) && !startsWithNumberedDiffLine(l);
}

}  // namespace

bool IsMarkdownCodeFenceLine(std::string_view line) {
  std::string_view t = TrimUnicodeSpaceView(line);
  return t.starts_with("```") || t.starts_with("~~~");
}

std::string MergeTerminalWrappedLinesForLark(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return std::string(text);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    lines.emplace_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // Text ending in a newline yields an empty last row, which is how that newline gets back into
    // the output.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string out = lines[0];
  bool fence = IsMarkdownCodeFenceLine(lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& previous = lines[i - 1];
    const std::string& line = lines[i];
    const bool fenceLine = IsMarkdownCodeFenceLine(line);
    // The test on the previous row matters just after a closing fence, where the flag is already
    // false again.
    if (!fence && !fenceLine && !IsMarkdownCodeFenceLine(previous) && shouldMergeTerminalWrappedLineBreak(previous, line)) {
      out += line;
      continue;
    }
    out.push_back('\n');
    out += line;
    if (fenceLine) fence = !fence;
  }
  return out;
}

}  // namespace kivo::cards
