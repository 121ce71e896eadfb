#pragma once
// Generic arrow-key menus of any agent (permission prompts, option lists,
// effort sliders, multi-select lists) recognised at the tail of the screen.

#include <cstdint>
#include <optional>
#include <string_view>

#include "screen/terminal_interaction.h"

namespace kivo::screen {

// A "terminal_menu" interaction: a footer naming the enter key and the arrow or
// escape keys, one row under the cursor mark, a title above the rows. Options
// move the cursor with arrow keys from the marked row and then press Enter
// (single-select) or toggle with a space (multi-select), followed by fixed
// navigation choices. The id depends on the session id and notify version, so
// a menu chosen once is offered again only after the session moved on.
// Readers that only ask whether a menu is shown pass "" and zeros.
std::optional<TerminalInteraction> DetectTerminalMenu(std::string_view screen, std::string_view sessionID,
                                                      int64_t notifyVersion, int64_t snapshotVersion);

}  // namespace kivo::screen
