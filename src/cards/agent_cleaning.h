#pragma once
// Codex and TRAE CLI redraw the end of the previous tool run above a new reply:
// a fragment of a tool block without its head row. A card of an agent round
// starts at the next block instead.

#include <string>
#include <string_view>

#include "common/session_mode.h"

namespace kivo::cards {

// In agent mode with a Codex-family agent ("codex", "traecli"), a leading tool
// fragment (a row starting "└" or "├", "ctrl + t to view transcript",
// "process exited with code ") before the first marker block is dropped; in
// every other case the text is returned as it is.
std::string CleanLarkNotifyContentForAgent(std::string_view text, SessionMode mode, std::string_view agentKind);

}  // namespace kivo::cards
