#pragma once
// A terminal breaks a long paragraph into rows of its width; in a chat those
// breaks would stay. Rows that continue a word or sentence are joined again.

#include <string>
#include <string_view>

namespace kivo::cards {

// The trimmed row starts with ``` or ~~~.
bool IsMarkdownCodeFenceLine(std::string_view line);

// Rows joined without a break where the break is a soft wrap: neither row
// blank, the first not ending and the next not starting in white space,
// punctuation or a symbol, the next no list item ("1.", "一、") or numbered
// diff row ("12 +"); never inside or at a code fence.
std::string MergeTerminalWrappedLinesForLark(std::string_view text);

}  // namespace kivo::cards
