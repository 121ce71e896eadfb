#pragma once
// Whether, and how, the lines of the screen a round started from may be used
// to find the round's reply on the screen now. The runtime builds it from the
// two snapshots' source strings; the readers only use it.

namespace kivo::screen {

// -1 stands for no line.
struct NotifyTextAnchorPolicy {
  // Anchors seen on the baseline snapshot may be used on the current one.
  bool allowed = false;
  // Both snapshots carry the renderer's continuity fields, so a line's place is
  // compared through the anchor guard line of its own snapshot.
  bool identity = false;
  int prevGuardLine = -1;
  int curGuardLine = -1;
  int prevCursorLine = -1;
  int curCursorLine = -1;
};

// Whether line previousLine of the baseline and line currentLine of the
// current screen stand at the same place: never without allowed, always
// without continuity, else the same distance below their guard lines (neither
// above it).
bool SameGuardRelativeLine(const NotifyTextAnchorPolicy& policy, int previousLine, int currentLine);

}  // namespace kivo::screen
