#pragma once
// Tests for single screen rows that the agents keep redrawing around their
// replies and menus: rules that frame a box, status and hint lines.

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

}  // namespace kivo::screen
