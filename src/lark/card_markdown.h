#pragma once
// A card's text as card body elements: Markdown text with the terminal's line
// breaks kept as hard breaks, marker blocks and input prompts set apart, images
// replaced by a notice (cards carry none), and the first Markdown tables as
// native table components; later or wider tables become bold key-value lines.

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace kivo::lark {

inline constexpr size_t kMaxCardTables = 5;
inline constexpr size_t kMaxCardTableColumns = 50;
inline constexpr size_t kMaxTablePageSize = 10;

struct ParsedMarkdownTable {
  std::vector<std::string> Header;             // cells as written, untrimmed
  std::vector<std::vector<std::string>> Rows;  // the same
  size_t Lines = 0;                            // 0: no table starts there
};

struct MarkdownTableBlock {
  std::vector<std::string> Lines;
  size_t Consumed = 0;  // 0: no table starts there
};

// The body elements showing content, never empty. sources: the first names
// where the text came from; an agent's own last message is never re-joined.
std::vector<Json> LarkTerminalTextElements(std::string_view content, const std::vector<std::string>& sources);
// Line breaks normalised to LF, soft-wrapped rows joined when merge is asked
// and the process-wide switch is on.
std::string LarkTerminalPlainTextWithMerge(std::string_view text, bool merge);
std::string LarkTerminalMarkdownTextWithMerge(std::string_view text, bool merge);
ParsedMarkdownTable ParseLarkMarkdownTable(const std::vector<std::string>& lines, size_t from = 0);
MarkdownTableBlock LarkMarkdownTableBlock(const std::vector<std::string>& lines, size_t from = 0);
Json LarkMarkdownTableElement(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);
// After its leading white space, the line begins with "›".
bool StartsLarkNotifyInputPrompt(std::string_view line);
// Every Markdown image as its alternative text and the notice.
std::string ReplaceMarkdownImages(std::string_view text);

}  // namespace kivo::lark
