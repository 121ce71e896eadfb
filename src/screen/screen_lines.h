#pragma once
// Screen text as rows. A renderer may end rows with CR LF, LF or a lone CR;
// all three count as one line end.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::screen {

// Every "\r\n" and then every remaining "\r" replaced by "\n".
std::string NormalizeLineEnds(std::string_view text);

// The normalised text split at every "\n"; a trailing "\n" gives a last,
// empty line, and the empty text one empty line.
std::vector<std::string> SplitVisibleLines(std::string_view text);

// The normalised text without its blank lines at the start and the end; the
// lines in between are kept as they are. A blank text gives "".
std::string TrimVisibleText(std::string_view text);

// The normalised text, trimmed of white space.
std::string NormalizeSnapshotText(std::string_view text);

// Lines of a text for log lines: 0 for "", else the line ends plus one.
size_t CountLogLines(std::string_view text);

std::string JoinLines(const std::vector<std::string>& lines, size_t from, size_t to);

}  // namespace kivo::screen
