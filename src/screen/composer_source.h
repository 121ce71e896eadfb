#pragma once
// What a snapshot's source string says about how the screen text was captured,
// as far as the screen readers need it. The runtime parses the source string;
// the readers take only these facts.

namespace kivo::screen {

struct ComposerSource {
  // The continuity fields are valid and the page read the emulator's buffer
  // (the base ends with ":buffer"), so row positions can be trusted.
  bool validBuffer = false;
  // The row of the screen text that holds the cursor; -1 when none was sent.
  int cursorLine = -1;
};

}  // namespace kivo::screen
