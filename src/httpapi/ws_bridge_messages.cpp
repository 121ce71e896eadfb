/*
 * Turns the JSON text of a viewer's message into one checked record, and builds the source strings
 * and the outgoing JSON texts of the terminal bridge. Decoding runs through small typed readers
 * that share one contract, so a single bad value rejects the whole message while an absent key
 * keeps the record's default. The two source builders feed the snapshot half and the baseline half
 * of that record through one helper, which gives both strings the same layout. No state is kept
 * between calls.
 */
#include "httpapi/ws_bridge_messages.h"

#include <limits>

#include "common/json.h"
#include "common/strings.h"

namespace kivo::httpapi {
namespace {

// Each reader leaves out unchanged for an absent key or null and returns false
// for a value of another type.
bool ReadBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Reads the value at 64 bits and compares it with T's maximum before narrowing. For the 16-bit
// cols, 70000 is refused; a bare cast would have wrapped it to 4464.
template <typename T>
bool ReadUnsigned(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_unsigned()) return false;  // negative and fractional numbers too
  const uint64_t v = it->get<uint64_t>();
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

// Line numbers; a value beyond int is no line of any screen.
bool ReadInt(const Json& obj, const char* key, std::optional<int>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // Unsigned values are checked in their own type first. Read as int64_t, 18446744073709551615
  // would become -1 and pass the range check below.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
    out = static_cast<int>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  const int64_t v = it->get<int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

// Goes through a local optional so that an absent key or null leaves the caller's default in
// place, such as 0 for anchor_guard_line.
bool ReadInt(const Json& obj, const char* key, int& out) {
  std::optional<int> v;
  if (!ReadInt(obj, key, v)) return false;
  if (v) out = *v;
  return true;
}

std::string SourceOf(bool headless, std::string_view label, uint32_t version, uint64_t epoch,
                     const std::string& buffer_type, bool at_capacity, bool guard_active,
                     int guard_line, std::optional<int> cursor_line) {
  session::snapshotSourceContinuityFields f;
  f.continuityVersion = version;
  f.renderEpoch = epoch;
  f.bufferType = buffer_type;
  f.bufferAtCapacity = at_capacity;
  f.anchorGuardActive = guard_active;
  f.anchorGuardLine = guard_line;
  f.cursorLine = cursor_line;
  return session::FormatSnapshotSource(headless ? "headless" : "browser", TrimUnicodeSpace(label), f);
}

}  // namespace

std::optional<ClientMessage> DecodeClientMessage(std::string_view text) {
  auto parsed = JsonParse(text);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  ClientMessage m;
  // The text null counts as an object without keys: the caller gets a record of defaults with an
  // empty type, not a refusal.
  if (j.is_null()) return m;
  if (!j.is_object()) return std::nullopt;
  // The chain stops at the first reader that fails, which leaves m partly filled, so m is dropped
  // below. Keys not named here are not looked at and refuse nothing. The text of type is not
  // compared with the known kinds, so the caller must cope with any string.
  const bool ok =
      JsonReadOptionalText(j, "type", m.type) && JsonReadOptionalText(j, "data", m.data) &&
      JsonReadOptionalText(j, "source", m.source) && JsonReadOptionalText(j, "request_id", m.request_id) &&
      ReadUnsigned(j, "continuity_version", m.continuity_version) &&
      ReadUnsigned(j, "render_epoch", m.render_epoch) &&
      JsonReadOptionalText(j, "buffer_type", m.buffer_type) &&
      ReadBool(j, "buffer_at_capacity", m.buffer_at_capacity) &&
      ReadBool(j, "anchor_guard_active", m.anchor_guard_active) &&
      ReadInt(j, "anchor_guard_line", m.anchor_guard_line) &&
      ReadInt(j, "cursor_line", m.cursor_line) &&
      JsonReadOptionalText(j, "baseline_snapshot", m.baseline_snapshot) &&
      JsonReadOptionalText(j, "baseline_source", m.baseline_source) &&
      ReadUnsigned(j, "baseline_continuity_version", m.baseline_continuity_version) &&
      ReadUnsigned(j, "baseline_render_epoch", m.baseline_render_epoch) &&
      JsonReadOptionalText(j, "baseline_buffer_type", m.baseline_buffer_type) &&
      ReadBool(j, "baseline_buffer_at_capacity", m.baseline_buffer_at_capacity) &&
      ReadBool(j, "baseline_anchor_guard_active", m.baseline_anchor_guard_active) &&
      ReadInt(j, "baseline_anchor_guard_line", m.baseline_anchor_guard_line) &&
      ReadInt(j, "baseline_cursor_line", m.baseline_cursor_line) &&
      ReadUnsigned(j, "cols", m.cols) && ReadUnsigned(j, "rows", m.rows);
  if (!ok) return std::nullopt;
  return m;
}

std::string SnapshotSourceOf(const ClientMessage& m, bool headless) {
  return SourceOf(headless, m.source, m.continuity_version, m.render_epoch, m.buffer_type,
                  m.buffer_at_capacity, m.anchor_guard_active, m.anchor_guard_line,
                  m.cursor_line);
}

// Takes its continuity fields from the baseline half alone; one taken from the snapshot half would
// describe a different screen.
std::string BaselineSourceOf(const ClientMessage& m, bool headless) {
  return SourceOf(headless, m.baseline_source, m.baseline_continuity_version,
                  m.baseline_render_epoch, m.baseline_buffer_type,
                  m.baseline_buffer_at_capacity, m.baseline_anchor_guard_active,
                  m.baseline_anchor_guard_line, m.baseline_cursor_line);
}

// The keys are set in alphabetical order, so the text has the documented layout whether Json sorts
// keys or keeps insertion order.
std::string TerminalResizeMessage(uint16_t cols, uint16_t rows) {
  Json j = Json::object();
  j["cols"] = cols;
  j["rows"] = rows;
  j["type"] = session::kEventTerminalResize;
  return JsonDump(j);
}

std::string SnapshotRequestMessage(const session::RuntimeEvent& ev) {
  Json j = Json::object();
  const std::string purpose = TrimUnicodeSpace(ev.Purpose);
  if (!purpose.empty()) j["purpose"] = purpose;
  // Copied untrimmed and written even when empty, unlike the purpose; a snapshot reply has a key
  // of the same name to carry it back.
  j["request_id"] = ev.RequestID;
  j["type"] = session::kEventSnapshotRequest;
  return JsonDump(j);
}

}  // namespace kivo::httpapi
