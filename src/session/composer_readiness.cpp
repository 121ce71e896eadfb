#include "session/composer_readiness.h"

#include "screen/composer_ready.h"
#include "session/snapshot_source.h"

namespace kivo::session {

screen::ComposerSource ComposerSourceOf(std::string_view source) {
  snapshotSourceContinuity c = ParseSnapshotSourceContinuity(source);
  screen::ComposerSource out;
  out.validBuffer = c.valid && IsBufferSnapshotContinuityBase(c.base);
  // A capture read from the rendered page (not the buffer) still names its
  // cursor row: the cursor-line test needs no buffer.
  out.cursorLine = c.cursorLine;
  return out;
}

bool AgentComposerReady(std::string_view screen, std::string_view source, std::string_view kind) {
  return screen::StartupAgentComposerReady(screen, ComposerSourceOf(source), kind);
}

}  // namespace kivo::session
