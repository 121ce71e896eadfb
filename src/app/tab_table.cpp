/*
 * Aligns text in two passes. The first splits each line at its tabs and records the widest cell of
 * each column; the second writes the cells out again with spaces filling the gap.
 */
#include "app/tab_table.h"

#include <algorithm>


namespace kivo::app {
namespace {

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> cells;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (tab == std::string::npos) {
      cells.push_back(line.substr(start));
      return cells;
    }
    cells.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

size_t Width(const std::string& cell) {
  // Characters, not bytes: the table holds plain ASCII and the odd bot name.
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte "é" adds 1.
  for (unsigned char c : cell) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string AlignTabColumns(const std::vector<std::string>& lines, size_t padding) {
  std::vector<std::vector<std::string>> rows;
  std::vector<size_t> widths;
  for (const std::string& line : lines) {
    rows.push_back(SplitTabs(line));
    const auto& cells = rows.back();
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], Width(cells[i]));
    }
  }
  std::string out;
  for (const auto& cells : rows) {
    for (size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      // The first pass measured these same cells, so the subtraction cannot go below zero: widest
      // 5, padding 2, cell 3 gives 4 spaces.
      if (i + 1 < cells.size()) out.append(widths[i] + padding - Width(cells[i]), ' ');
    }
    out += "\n";
  }
  return out;
}

}  // namespace kivo::app
