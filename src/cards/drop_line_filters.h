#pragma once
// Compiled drop-line rules and their application to a card text: block rules
// drop (or cut to their head) whole tool-run blocks, line rules drop single
// rows, line-group rules cut capture groups out of a row.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cards/drop_line_rule.h"
#include "common/error.h"

namespace re2 {
class RE2;
}

namespace kivo::cards {

struct LarkNotifyDropLinePattern {
  std::string kind;    // "line", "block_head" or "line_group"
  std::string action;  // block_head: "drop_block" or "keep_head"
  std::shared_ptr<const re2::RE2> re;
  std::vector<int> groups;
};

// An immutable compiled list; a new configuration replaces it whole.
using LarkNotifyDropLinePatterns = std::vector<LarkNotifyDropLinePattern>;

// Compiles every rule with a pattern (blank patterns are skipped); the first
// bad rule is the error: an unknown kind or block action, a pattern that does
// not compile (named with its title), a line group without groups or naming a
// group the pattern lacks.
Result<std::shared_ptr<const LarkNotifyDropLinePatterns>> CompileLarkNotifyDropLineRules(
    const std::vector<LarkNotifyDropLineRule>& rules);

// The text with the patterns applied: CR LF and CR read as LF, the block pass,
// then the line pass. With no patterns, or an empty text, the text as it is.
std::string ApplyLarkNotifyFilters(std::string_view text, const LarkNotifyDropLinePatterns& patterns);

// A row that starts a tool block: its first rune after blanks is "•" or "⏺".
bool StartsLarkNotifyMarkerBlock(std::string_view line);

}  // namespace kivo::cards
