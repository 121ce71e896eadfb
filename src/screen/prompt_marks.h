#pragma once
// Prompt marks at the start of a screen row: the agents' composer marks
// "›", "❯", "»" and ">", Claude Code's action mark "⏺", the shell's prompt
// marks "%", "$", "#" and ">", and the text typed behind them.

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

// Some line of the text (CR LF counting as one line end) is a composer prompt line.
bool ContainsSubmittedInputPrompt(std::string_view text);

// The text that a row echoes as typed input, on the cleaned row: behind a
// composer mark; behind the action mark "⏺" (a tool call "Name(args)" gives
// its arguments); behind a shell mark at the start, or else after the last
// shell mark set off by spaces on both sides. nullopt: no echo on this row.
std::optional<std::string> InputEchoText(std::string_view line);

// The text typed at a shell prompt, on the trimmed row as it is: behind "%",
// "$" or "#" at the start or after the last one set off by spaces, "" for a
// row that ends in a bare prompt; then the same for ">". nullopt: no prompt.
std::optional<std::string> ShellInputEchoText(std::string_view line);

// "Bash(ls -la)" gives "ls -la"; a text without such parentheses is trimmed.
std::string UnwrapAgentActionName(std::string_view text);

}  // namespace kivo::screen
