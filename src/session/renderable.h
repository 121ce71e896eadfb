#pragma once
// Whether a chunk of terminal output shows anything to a reader.

#include <string>
#include <string_view>

namespace kivo::session {

// The bytes with escape sequences, backspaces and other control bytes removed
// (CR written as LF), without any further compaction.
std::string StripTerminalControlsRaw(std::string_view bytes);

// True when the stripped bytes hold at least one character that is not white space.
bool HasRenderableContent(std::string_view bytes);

}  // namespace kivo::session
