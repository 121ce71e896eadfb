/*
 * Writes and reads the source string that accompanies a screen snapshot, and decides from two such
 * strings whether line positions in one screen may be related to the other. The formatter spells
 * its keys out while the parser looks them up in a table, so both spellings have to agree. The
 * parser's result feeds the policy choice, which relies on positions only when both sides came out
 * valid. No state is kept between calls.
 */
#include "session/snapshot_source.h"

#include <array>
#include <limits>

#include "common/strings.h"
#include "common/percent_encoding.h"

namespace kivo::session {

namespace {

// Indexes both kKeyNames and the parser's values array, so the order here must match the names,
// with kKeyCount last.
enum Key : size_t {
  kVersion,
  kRenderEpoch,
  kBufferType,
  kAtCapacity,
  kGuardActive,
  kGuardLine,
  kCursorLine,
  kKeyCount,
};

constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "continuity_version", "render_epoch",      "buffer_type", "buffer_at_capacity",
    "anchor_guard_active", "anchor_guard_line", "cursor_line",
};

std::string NormalizedBufferType(std::string_view bufferType) {
  return ToLowerASCII(TrimUnicodeSpace(bufferType));
}

const char* BoolText(bool v) { return v ? "true" : "false"; }

// Decimal digits only, no sign, at most max.
bool ParseUnsigned(std::string_view s, uint64_t max, uint64_t& out) {
  // Without this an empty value would read as 0.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying so that v never passes max or wraps. With max 2147483647 and v
    // 214748364, a 7 is taken and an 8 refused. max must be at least 9, or max - d would wrap.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// An optional sign and decimal digits, within int.
bool ParseInt(std::string_view s, int& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The negative side reaches one further: -2147483648 is accepted, +2147483648 is not. The sign
  // is applied in 64 bits because that magnitude does not fit an int.
  const uint64_t limit = negative ? uint64_t{1} << 31 : uint64_t{std::numeric_limits<int>::max()};
  uint64_t v = 0;
  if (!ParseUnsigned(s, limit, v)) return false;
  out = negative ? static_cast<int>(-static_cast<int64_t>(v)) : static_cast<int>(v);
  return true;
}

bool ParseBool(const std::optional<std::string>& v, bool& out) {
  if (!v) return false;
  if (*v == "true") {
    out = true;
    return true;
  }
  if (*v == "false") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string FormatSnapshotSource(std::string_view kind, std::string_view label,
                                 const snapshotSourceContinuityFields& fields) {
  std::string out(kind);
  out += ':';
  // Escaping keeps a ';' or '=' inside the label from being read as a field boundary.
  out += TrimUnicodeSpace(label).empty() ? std::string("unknown") : QueryEscape(label);

  const std::string bufferType = NormalizedBufferType(fields.bufferType);
  // With nothing to report the string stays bare, so the parser finds no fields and the policy
  // falls back to plain comparison. A guard or cursor line alone does not bring the fields in.
  if (fields.continuityVersion == 0 && fields.renderEpoch == 0 && bufferType.empty() &&
      !fields.bufferAtCapacity && !fields.anchorGuardActive) {
    return out;
  }
  out += ";continuity_version=" + std::to_string(fields.continuityVersion);
  out += ";render_epoch=" + std::to_string(fields.renderEpoch);
  out += ";buffer_type=" + QueryEscape(bufferType);
  out += ";buffer_at_capacity=";
  out += BoolText(fields.bufferAtCapacity);
  out += ";anchor_guard_active=";
  out += BoolText(fields.anchorGuardActive);
  out += ";anchor_guard_line=" + std::to_string(fields.anchorGuardLine);
  out += ";cursor_line=" + std::to_string(fields.cursorLine.value_or(-1));
  return out;
}

snapshotSourceContinuity ParseSnapshotSourceContinuity(std::string_view source) {
  snapshotSourceContinuity r;
  size_t semi = source.find(';');
  r.base = TrimUnicodeSpace(source.substr(0, semi));

  std::array<std::optional<std::string>, kKeyCount> values;
  while (semi != std::string_view::npos) {
    const size_t start = semi + 1;
    semi = source.find(';', start);
    const std::string_view field =
        source.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    const size_t eq = field.find('=');
    // Pieces without '=' and unknown keys are skipped without spoiling the result.
    if (eq == std::string_view::npos) continue;
    const std::string key = ToLowerASCII(TrimUnicodeSpace(field.substr(0, eq)));
    size_t k = 0;
    while (k < kKeyCount && kKeyNames[k] != key) ++k;
    if (k == kKeyCount) continue;
    // Set before the value is checked, so even a broken field keeps the policy off its plain
    // comparison.
    r.hasFields = true;
    // A repeated key means the string was not written by us: trust none of it.
    if (values[k]) return r;
    values[k] = ToLowerASCII(TrimUnicodeSpace(field.substr(eq + 1)));
  }
  if (!r.hasFields) return r;

  r.bufferType = values[kBufferType].value_or("");

  uint64_t version = 0;
  if (!values[kVersion] || !ParseUnsigned(*values[kVersion], std::numeric_limits<uint32_t>::max(), version) ||
      version != kSnapshotContinuityVersion) {
    return r;
  }
  uint64_t epoch = 0;
  if (!values[kRenderEpoch] ||
      !ParseUnsigned(*values[kRenderEpoch], std::numeric_limits<uint64_t>::max(), epoch) || epoch == 0 ||
      r.base.empty() || r.bufferType.empty()) {
    return r;
  }
  r.version = static_cast<int>(version);
  r.renderEpoch = epoch;

  // Parsed into locals, so a failure leaves the result's own flags at their defaults.
  bool atCapacity = false;
  bool guardActive = false;
  if (!ParseBool(values[kAtCapacity], atCapacity) || !ParseBool(values[kGuardActive], guardActive)) {
    return r;
  }
  int guardLine = -1;
  if (!values[kGuardLine] || !ParseInt(*values[kGuardLine], guardLine) || guardLine < -1 ||
      (guardActive && guardLine < 0)) {
    return r;
  }
  r.atCapacity = atCapacity;
  r.guardActive = guardActive;
  r.guardLine = guardLine;

  // A missing cursor line stays -1 and the result is still valid, but one that is present and
  // unreadable is not forgiven.
  if (values[kCursorLine]) {
    int cursorLine = -1;
    if (!ParseInt(*values[kCursorLine], cursorLine) || cursorLine < -1) return r;
    r.cursorLine = cursorLine;
  }
  r.valid = true;
  return r;
}

bool IsBufferSnapshotContinuityBase(std::string_view base) {
  return ToLowerASCII(TrimUnicodeSpace(base)).ends_with(":buffer");
}

NotifyTextAnchorPolicy ChooseNotifyTextAnchorPolicy(std::string_view prevSource, const void* prevResponder,
                                              int prevCols, std::string_view curSource,
                                              const void* curResponder, int curCols) {
  NotifyTextAnchorPolicy none;
  // Another renderer's screen is another rendering, whatever its source says.
  if (prevResponder != curResponder) return none;

  const snapshotSourceContinuity prev = ParseSnapshotSourceContinuity(prevSource);
  const snapshotSourceContinuity cur = ParseSnapshotSourceContinuity(curSource);
  // Fields on one side are enough to demand the strict match, which then fails because the other
  // side is not valid.
  if (prev.hasFields || cur.hasFields) {
    const bool continuous =
        prev.valid && cur.valid && prev.version == static_cast<int>(kSnapshotContinuityVersion) &&
        cur.version == static_cast<int>(kSnapshotContinuityVersion) && prev.base == cur.base &&
        IsBufferSnapshotContinuityBase(prev.base) && prev.renderEpoch == cur.renderEpoch &&
        prevCols == curCols && prev.bufferType == "normal" && cur.bufferType == "normal" &&
        prev.guardActive && prev.guardLine >= 0 && cur.guardActive && cur.guardLine >= 0 &&
        // A buffer that was full and no longer is was cleared or shrunk since.
        !(prev.atCapacity && !cur.atCapacity);
    if (!continuous) return none;
    return NotifyTextAnchorPolicy{true, true, prev.guardLine, cur.guardLine, prev.cursorLine, cur.cursorLine};
  }

  // Here a width of 0 on either side does not rule the pair out, unlike the strict match above.
  if (prevCols != 0 && curCols != 0 && prevCols != curCols) return none;
  NotifyTextAnchorPolicy plain;
  // The responders are equal by now, so this allows only pairs that both lack one; screens from a
  // known connection need continuity fields.
  plain.allowed = prevSource == curSource && prevResponder == nullptr && curResponder == nullptr;
  return plain;
}

}  // namespace kivo::session
