/*
 * Passes typed text and size changes to the terminal while keeping the session's own state in
 * step. The write variants end in writeInput, which records the input before a byte is sent and
 * stops if the recording is turned down. A resize is judged under mu_, applied to the terminal
 * with the lock released, then stored and broadcast under the lock again, so viewers hear only of
 * sizes the terminal accepted.
 */
#include "session/input_escape.h"
#include "session/runtime_session.h"

namespace kivo::session {

Error RuntimeSession::WriteInput(std::string_view text) { return writeInput(text, nullptr, nullptr); }

Error RuntimeSession::WriteInputFrom(std::string_view text, const EventQueuePtr& source) {
  return writeInput(text, nullptr, source);
}

Error RuntimeSession::WriteInputWithSnapshotBaselineFrom(std::string_view text, const InputBaseline& baseline,
                                                         const EventQueuePtr& source) {
  return writeInput(text, &baseline, source);
}

Error RuntimeSession::writeInput(std::string_view text, const InputBaseline* baseline,
                                 const EventQueuePtr& source) {
  if (text.empty()) return Error();
  const bool changesState = InputChangesSessionState(text);
  if (!recordInputActivityWithBaseline(text, changesState, baseline, source)) return ErrClosedPipe();
  // Two Ctrl-C in one write leave the agent: the session is back in its shell
  // before the bytes even reach the terminal.
  if (text.find("\x03\x03") != std::string_view::npos) MarkAgentExitActivity();
  if (!terminal_) return ErrClosedPipe();
  auto n = terminal_->Write(text);
  return n.error();
}

Error RuntimeSession::Resize(uint16_t cols, uint16_t rows) { return ResizeFrom(cols, rows, nullptr); }

Error RuntimeSession::ResizeFrom(uint16_t cols, uint16_t rows, const EventQueuePtr& source) {
  // Sizes under 80 columns or 20 rows are dropped but answered as success: 79x40 changes nothing
  // and the caller sees no error.
  if (cols < 80 || rows < 20) return Error();
  {
    MutexLock lk(mu_);
    if (closed_) return ErrClosedPipe();
    if (source) {
      auto it = subscribers_.find(source);
      if (it == subscribers_.end() || it->second.Headless) return Error();
      // Once a preferred viewer exists, only that viewer's resizes count.
      if (snapshot_.Preferred(false) && snapshot_.Preferred(false) != source) return Error();
    }
    // A stored size below the minimum counts as the default, so asking for the default then is no
    // change.
    uint16_t curCols = terminalCols_ < 80 ? kDefaultTerminalCols : terminalCols_;
    uint16_t curRows = terminalRows_ < 20 ? kDefaultTerminalRows : terminalRows_;
    if (cols == curCols && rows == curRows) return Error();
  }
  if (!terminal_) return Error();
  if (auto err = terminal_->Resize(cols, rows)) return err;
  MutexLock lk(mu_);
  terminalCols_ = cols;
  terminalRows_ = rows;
  RuntimeEvent ev;
  ev.Type = kEventTerminalResize;
  ev.Cols = cols;
  ev.Rows = rows;
  broadcastLocked(std::move(ev), true);
  return Error();
}

}  // namespace kivo::session
