/*
 * Turns terminal text into the markdown and table elements of a card. LarkTerminalTextElements
 * cleans the text once, lifts out tables as elements while the card's limits allow, and passes the
 * stretches between them to LarkTerminalMarkdownTextWithMerge. That function flattens the tables
 * still left in the text into labelled lines and replaces images with a note. Both track code
 * fences, so tables and images inside a fence are not rewritten.
 */
#include "lark/card_markdown.h"

#include <re2/re2.h>

#include "cards/drop_line_filters.h"
#include "cards/notify_settings.h"
#include "cards/wrapped_lines.h"
#include "common/strings.h"
#include "screen/screen_lines.h"

namespace kivo::lark {

namespace {

// Group 1 is the alt text, which may be empty. The patterns are allocated once on first use and
// never freed, so no destructor runs at exit.
const RE2& imagePattern() {
  static const RE2& re = *new RE2(R"re(!\[([^\]\r\n]*)\]\(\s*(?:<[^>\r\n]+>|[^)\r\n]+)\s*\))re");
  return re;
}
// Needs a bar at both ends. Group 1 keeps the inner bars: "| a | b |" gives " a | b ".
const RE2& tableRowPattern() {
  static const RE2& re = *new RE2(R"re(^\s*\|(.+)\|\s*$)re");
  return re;
}
// Each cell needs three dashes or more, with optional colons: "|---|:---:|" matches, "|--|" does
// not.
const RE2& tableRulePattern() {
  static const RE2& re = *new RE2(R"re(^\s*\|(?:\s*:?-{3,}:?\s*\|)+\s*$)re");
  return re;
}

// The result is never empty: empty text gives one empty line, and a final newline gives an empty
// last entry, so joinLines restores the text exactly.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      return out;
    }
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// Joins the half-open range from..to, with no newline at the end.
std::string joinLines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Empty cells are kept so that positions still line up with the header: "a||b" gives three cells.
std::vector<std::string> splitCells(const std::string& row) {
  std::vector<std::string> cells;
  size_t pos = 0;
  while (true) {
    size_t bar = row.find('|', pos);
    if (bar == std::string::npos) {
      cells.push_back(row.substr(pos));
      return cells;
    }
    cells.push_back(row.substr(pos, bar - pos));
    pos = bar + 1;
  }
}

bool isBlank(std::string_view s) { return TrimUnicodeSpaceView(s).empty(); }

bool isFenceLine(std::string_view line) { return cards::IsMarkdownCodeFenceLine(TrimUnicodeSpaceView(line)); }

std::string cellValue(std::string_view cell) { return TrimUnicodeSpace(ReplaceMarkdownImages(cell)); }

std::string trimLeadingSpace(const std::string& line) {
  std::string_view trimmed = TrimUnicodeSpaceView(line);
  if (trimmed.empty()) return "";
  // Only the leading side: the trimmed view starts inside line.
  return line.substr(static_cast<size_t>(trimmed.data() - line.data()));
}

}  // namespace

// The alt text survives and the target is dropped: "![plot](a.png)" becomes "plot（图片未随卡片发送）".
std::string ReplaceMarkdownImages(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, imagePattern(), "\\1（图片未随卡片发送）");
  return out;
}

bool StartsLarkNotifyInputPrompt(std::string_view line) {
  std::string copy(line);
  return trimLeadingSpace(copy).starts_with("›");
}

// Merging needs both the caller's consent and the setting; line ends are normalized either way.
std::string LarkTerminalPlainTextWithMerge(std::string_view text, bool merge) {
  std::string out = screen::NormalizeLineEnds(text);
  if (merge && cards::LarkNotifyMergeWrappedLines()) return cards::MergeTerminalWrappedLinesForLark(out);
  return out;
}

// Lines stays 0 when no table starts at from. A table needs a header, a rule and at least one row,
// hence the check for three lines, which also keeps the index from + 1 in range. Two data rows
// give Lines = 4. Rows may have more or fewer cells than the header, so users of the result must
// check the index.
ParsedMarkdownTable ParseLarkMarkdownTable(const std::vector<std::string>& lines, size_t from) {
  ParsedMarkdownTable t;
  if (lines.size() < from + 3) return t;
  std::string header;
  if (!RE2::FullMatch(lines[from + 1], tableRulePattern()) ||
      !RE2::FullMatch(lines[from], tableRowPattern(), &header)) {
    return t;
  }
  std::vector<std::vector<std::string>> rows;
  for (size_t i = from + 2; i < lines.size(); ++i) {
    std::string row;
    if (!RE2::FullMatch(lines[i], tableRowPattern(), &row)) break;
    rows.push_back(splitCells(row));
  }
  if (rows.empty()) return t;
  t.Header = splitCells(header);
  t.Lines = 2 + rows.size();
  t.Rows = std::move(rows);
  return t;
}

// Writes each row as a small block, with a blank line between rows. Under the header "Name | Age",
// the row "Bob | 7" becomes "**Bob**" and "**Age：** 7". Empty cells are left out, and a cell
// beyond the header stands without a label. Consumed tells the caller how many source lines to
// skip.
MarkdownTableBlock LarkMarkdownTableBlock(const std::vector<std::string>& lines, size_t from) {
  MarkdownTableBlock block;
  ParsedMarkdownTable t = ParseLarkMarkdownTable(lines, from);
  if (t.Lines == 0) return block;
  for (const auto& row : t.Rows) {
    if (!block.Lines.empty()) block.Lines.emplace_back();
    for (size_t i = 0; i < row.size(); ++i) {
      std::string value = cellValue(row[i]);
      if (value.empty()) continue;
      if (i == 0) {
        block.Lines.push_back("**" + value + "**");
        continue;
      }
      std::string header = i < t.Header.size() ? TrimUnicodeSpace(t.Header[i]) : std::string();
      block.Lines.push_back(header.empty() ? value : "**" + header + "：** " + value);
    }
  }
  block.Consumed = t.Lines;
  return block;
}

// Columns are keyed by position, so equal or empty header names cannot collide. Short rows are
// filled with empty text, and cells beyond the header are dropped.
Json LarkMarkdownTableElement(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  Json columns = Json::array();
  for (size_t i = 0; i < header.size(); ++i) {
    std::string name = std::string(TrimChars(TrimUnicodeSpaceView(header[i]), U"*_`"));
    columns.push_back({{"name", "col_" + std::to_string(i)},
                       {"display_name", name},
                       {"data_type", "lark_md"},
                       {"width", "auto"},
                       {"vertical_align", "top"}});
  }
  Json out_rows = Json::array();
  for (const auto& row : rows) {
    Json r = Json::object();
    for (size_t i = 0; i < header.size(); ++i) r["col_" + std::to_string(i)] = i < row.size() ? cellValue(row[i]) : "";
    out_rows.push_back(std::move(r));
  }
  return {{"tag", "table"},
          {"columns", std::move(columns)},
          {"rows", std::move(out_rows)},
          {"page_size", std::min(rows.size(), kMaxTablePageSize)},
          {"row_height", "auto"},
          {"row_max_height", "999px"},
          {"freeze_first_column", header.size() >= 3},
          {"header_style", {{"bold", true}, {"background_style", "grey"}, {"lines", 1}}}};
}

std::string LarkTerminalMarkdownTextWithMerge(std::string_view text, bool merge) {
  std::vector<std::string> lines = splitLines(LarkTerminalPlainTextWithMerge(text, merge));
  std::vector<std::string> out;
  bool fence = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!fence) {
      if (cards::StartsLarkNotifyMarkerBlock(line) || StartsLarkNotifyInputPrompt(line)) {
        line = trimLeadingSpace(line);
        // The blank line makes the block a paragraph of its own; none is added at the top or after
        // a blank line.
        if (!out.empty() && !isBlank(out.back())) out.emplace_back();
      }
      MarkdownTableBlock block = LarkMarkdownTableBlock(lines, i);
      if (block.Consumed > 0) {
        out.insert(out.end(), block.Lines.begin(), block.Lines.end());
        // One less than the lines consumed, because the loop adds the last step: 4 lines from
        // index 10 set i to 13, and the loop goes on at 14.
        i += block.Consumed - 1;
        continue;
      }
      // A rule or row that belongs to no full table is handled here: the rule is dropped, the row
      // loses its outer bars.
      if (RE2::FullMatch(line, tableRulePattern())) continue;
      std::string cells;
      if (RE2::FullMatch(line, tableRowPattern(), &cells)) line = TrimUnicodeSpace(cells);
      line = ReplaceMarkdownImages(line);
    }
    if (isFenceLine(line)) fence = !fence;
    out.push_back(std::move(line));
  }
  // Second pass, over the rewritten lines, so the fence state starts afresh. Two spaces at the end
  // of a line are a hard break in markdown; without them the lines would run together. Fenced
  // lines need none.
  fence = false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (isFenceLine(out[i])) {
      fence = !fence;
      continue;
    }
    if (i + 1 == out.size() || fence || isBlank(out[i])) continue;
    if (!out[i].ends_with("  ")) out[i] += "  ";
  }
  return joinLines(out, 0, out.size());
}

std::vector<Json> LarkTerminalTextElements(std::string_view content, const std::vector<std::string>& sources) {
  const bool merge = sources.empty() || sources[0].find("hook:last_assistant_message") == std::string::npos;
  // Merging happens here, before tables are searched, and addText passes false so that it is not
  // done twice.
  std::vector<std::string> lines = splitLines(LarkTerminalPlainTextWithMerge(content, merge));
  std::vector<Json> elements;
  auto addText = [&](size_t from, size_t to, bool always) {
    std::string pending = joinLines(lines, from, to);
    if (!always && isBlank(pending)) return;
    elements.push_back({{"tag", "markdown"}, {"content", LarkTerminalMarkdownTextWithMerge(pending, false)}});
  };
  bool fence = false;
  size_t start = 0;
  size_t tables = 0;
  for (size_t j = 0; j < lines.size();) {
    if (isFenceLine(lines[j])) {
      fence = !fence;
      ++j;
      continue;
    }
    // Lines passed over here stay in the pending text, so a table past the limit is still shown,
    // flattened by LarkMarkdownTableBlock.
    if (fence || tables >= kMaxCardTables) {
      ++j;
      continue;
    }
    ParsedMarkdownTable t = ParseLarkMarkdownTable(lines, j);
    if (t.Lines == 0 || t.Header.size() > kMaxCardTableColumns) {
      ++j;
      continue;
    }
    // Text is cut only outside a fence, so each piece can be converted with the fence state
    // starting at closed.
    addText(start, j, false);
    elements.push_back(LarkMarkdownTableElement(t.Header, t.Rows));
    j += t.Lines;
    start = j;
    ++tables;
  }
  // If nothing was added so far, even blank text is added, so the card body gets at least one
  // element.
  addText(start, lines.size(), elements.empty());
  if (elements.empty()) elements.push_back({{"tag", "markdown"}, {"content", ""}});
  return elements;
}

}  // namespace kivo::lark
