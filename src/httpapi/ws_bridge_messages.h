#pragma once
// The messages of the terminal WebSocket: what a viewer sends (decoded into one
// record whose keys are all optional) and what the service sends it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/session.h"
#include "session/snapshot_source.h"

namespace kivo::httpapi {

// One message from a viewer. An absent key leaves the zero value.
struct ClientMessage {
  std::string type;  // "input", "resize", "submit" or "snapshot"
  std::string data;

  // A snapshot reply.
  std::string source;
  std::string request_id;
  uint32_t continuity_version = 0;
  uint64_t render_epoch = 0;
  std::string buffer_type;
  bool buffer_at_capacity = false;
  bool anchor_guard_active = false;
  int anchor_guard_line = 0;
  std::optional<int> cursor_line;  // absent or null: none

  // The screen just before an input's line end.
  std::string baseline_snapshot;
  std::string baseline_source;
  uint32_t baseline_continuity_version = 0;
  uint64_t baseline_render_epoch = 0;
  std::string baseline_buffer_type;
  bool baseline_buffer_at_capacity = false;
  bool baseline_anchor_guard_active = false;
  int baseline_anchor_guard_line = 0;
  std::optional<int> baseline_cursor_line;

  uint16_t cols = 0;
  uint16_t rows = 0;
};

// nullopt when the text is not a JSON object or a value does not fit its
// key's type (a negative or fractional number for an unsigned key, a string
// for a number): such a message is ignored whole.
std::optional<ClientMessage> DecodeClientMessage(std::string_view text);

// The source string of a snapshot or of an input's baseline, for a viewer of
// the given kind: the label trimmed ("unknown" when blank) and the continuity
// fields, laid out by formatSnapshotSource.
std::string SnapshotSourceOf(const ClientMessage& m, bool headless);
std::string BaselineSourceOf(const ClientMessage& m, bool headless);

// {"cols":120,"rows":36,"type":"terminal_resize"}
std::string TerminalResizeMessage(uint16_t cols, uint16_t rows);
// {"purpose":"...","request_id":"...","type":"snapshot_request"}; the purpose
// trimmed and left out when empty.
std::string SnapshotRequestMessage(const session::RuntimeEvent& ev);

}  // namespace kivo::httpapi
