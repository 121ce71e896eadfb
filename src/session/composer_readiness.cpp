#include "session/composer_readiness.h"

#include "screen/composer_ready.h"
#include "session/snapshot_source.h"

namespace kivo::session {

screen::ComposerSource composerSourceOf(std::string_view source) {
  snapshotSourceContinuity c = parseSnapshotSourceContinuity(source);
  screen::ComposerSource out;
  out.validBuffer = c.valid && isBufferSnapshotContinuityBase(c.base);
  // A capture read from the rendered page (not the buffer) still names its
  // cursor row: the cursor-line test needs no buffer.
  out.cursorLine = c.cursorLine;
  return out;
}

bool agentComposerReady(std::string_view screen, std::string_view source, std::string_view kind) {
  return screen::startupAgentComposerReady(screen, composerSourceOf(source), kind);
}

}  // namespace kivo::session
