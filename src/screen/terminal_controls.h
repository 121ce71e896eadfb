#pragma once
// Terminal control sequences removed from raw shell output, so that output and
// screen rows can be read as plain text.

#include <string>
#include <string_view>

namespace kivo::screen {

// Byte-level stripping: escape sequences (CSI through its final byte, OSC
// through BEL or ESC "\", any other ESC pair) are skipped, an unterminated CSI
// or OSC drops the rest, BS erases the last character written, CR is written
// as LF, TAB, LF and bytes 0x20-0x7E and 0x80-0xFF stay, other controls go.
std::string StripTerminalControlsRaw(std::string_view bytes);

// The same, then a line equal (trimmed, not blank) to the line before it is
// dropped: a redraw of the same row is shown once. Blank lines are all kept.
std::string StripTerminalControls(std::string_view bytes);

// True when the bytes, controls removed, hold a rune that is not white space:
// only then does a chunk of output show the reader anything.
bool HasRenderableContent(std::string_view bytes);

}  // namespace kivo::screen
