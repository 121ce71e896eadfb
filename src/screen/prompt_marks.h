#pragma once
// Prompt marks at the start of a screen row: the agents' composer marks
// "›", "❯", "»" and ">", and the text typed behind them.

#include <optional>
#include <string>
#include <string_view>

namespace kivo::screen {

// Format characters (Cf: soft hyphen, zero-width spaces, BOM, ...) and the
// variation selectors U+FE0E and U+FE0F: invisible on screen, so a typed text
// and its echo are compared without them.
bool IsAnchorIgnorableRune(char32_t rune);

// A row as text: terminal controls stripped, ignorable runes removed, U+00A0
// turned into a space, trimmed.
std::string CleanScreenLine(std::string_view line);

// The text behind mark at the start of line, trimmed. A line equal to the
// mark gives "". After "›", "❯" and "»" the text may follow at once; after any
// other mark (">") it must be set off by white space. nullopt: no such mark.
std::optional<std::string> TrimPromptPrefix(std::string_view line, std::string_view mark);

// The text of a composer prompt line: the cleaned line tried against the
// composer marks in order. nullopt: the row is no composer prompt line.
std::optional<std::string> SubmittedInputPromptText(std::string_view line);

}  // namespace kivo::screen
