#pragma once
// Tests for single screen rows that the agents keep redrawing around their
// replies and menus: rules that frame a box, status and hint lines, the model
// footer, spinners and Codex's suggested first prompts. They never belong to
// a reply.

#include <string>
#include <string_view>
#include <vector>

namespace kivo::screen {

// The trimmed line has at least 3 runes, each white space or one of
// - = _ — ― ─ ━ ┄ ┅ ┈ ┉ ╌ ╍ ═.
bool IsPureHorizontalRuleLine(std::string_view line);

// A blank line, or a Codex status or key-hint line (model footer, spinner,
// background terminal, preview and transcript hints, browse hints).
bool IsCodexInteractionStatusLine(std::string_view line);

// Every line is a status line (also true for no lines): nothing but status
// follows a menu, so the menu is what the agent waits on.
bool CodexInteractionHasActiveTail(const std::vector<std::string>& lines, size_t from = 0);

// A spinner or progress line: "Working (", "esc to interrupt", "Worked for ",
// "Context left ", "Tokens used ", a running background terminal, "/ps to
// view", "/stop to close", a stream fallback or disconnect notice. Callers pass
// trimmed lines.
bool IsTransientStatusLine(std::string_view line);
// Some trimmed line of the text is a transient status line.
bool ContainsTransientStatusLine(std::string_view text);
// The model footer: starts with "gpt-" (any case) and shows a path with "~".
bool IsPromptStatusLine(std::string_view line);
// One of the first prompts Codex suggests in an empty composer ("Implement
// {feature}", ...), shown bare or behind a prompt mark.
bool IsCodexSuggestionLine(std::string_view line);
// The trimmed line starts with one of Codex's reply block marks
// (• ⏺ ■ ▪ ▸ ◆ ◇ ● ⚠ ✦).
bool StartsCodexResponseBlock(std::string_view line);
// The text without its model footer and transient status lines.
std::string DropCodexPromptStatusLines(std::string_view text);
// The text without its model footer lines.
std::string DropCodexFooterStatusLines(std::string_view text);

}  // namespace kivo::screen
