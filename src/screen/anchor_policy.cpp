/*
 * Compares line positions across two screens by their distance from each screen's guard line.
 */
#include "screen/anchor_policy.h"

namespace kivo::screen {

bool SameGuardRelativeLine(const NotifyTextAnchorPolicy& policy, int previousLine, int currentLine) {
  if (!policy.allowed) return false;
  if (!policy.identity) return true;
  if (policy.prevGuardLine < 0 || policy.curGuardLine < 0) return false;
  if (previousLine < policy.prevGuardLine || currentLine < policy.curGuardLine) return false;
  return previousLine - policy.prevGuardLine == currentLine - policy.curGuardLine;
}

}  // namespace kivo::screen
