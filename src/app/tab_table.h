#pragma once
// Tab-separated lines aligned in columns, padded with spaces: every cell that a
// tab ends is widened to the widest cell of its column plus the padding; the
// last cell of a line (no tab after it) is written as it is.

#include <string>
#include <vector>

namespace kivo::app {

std::string AlignTabColumns(const std::vector<std::string>& lines, size_t padding = 2);

}  // namespace kivo::app
