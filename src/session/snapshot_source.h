#pragma once
// The source string that travels with every screen snapshot: which kind of
// renderer sent it, how the page captured the text and, for captures read from
// the emulator's buffer, the continuity fields that tell whether two snapshots
// are renderings of one continuous buffer. Only then may the reply selection
// cut a round's reply out of the screen by line positions.
//
//   <kind>:<label>[;continuity_version=%d;render_epoch=%d;buffer_type=%s;
//    buffer_at_capacity=%t;anchor_guard_active=%t;anchor_guard_line=%d;cursor_line=%d]

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "screen/anchor_policy.h"

namespace kivo::session {

inline constexpr uint32_t kSnapshotContinuityVersion = 2;

// What the page sent with its snapshot.
struct snapshotSourceContinuityFields {
  uint32_t continuityVersion = 0;
  uint64_t renderEpoch = 0;
  std::string bufferType;
  bool bufferAtCapacity = false;
  bool anchorGuardActive = false;
  int anchorGuardLine = -1;       // -1: no marker in this buffer
  std::optional<int> cursorLine;  // empty: the page sent none
};

// kind is "browser" or "headless", the kind of the connection that sent the
// snapshot; label is the page's capture label ("buffer", "dom", ...).
std::string FormatSnapshotSource(std::string_view kind, std::string_view label,
                                 const snapshotSourceContinuityFields& fields);

struct snapshotSourceContinuity {
  std::string base;
  int version = 0;  // 2 once version, epoch, base and buffer type passed
  uint64_t renderEpoch = 0;
  std::string bufferType;
  bool atCapacity = false;
  bool guardActive = false;
  int guardLine = -1;
  int cursorLine = -1;
  bool hasFields = false;  // at least one known key was present
  bool valid = false;      // every field passed; only then may they be trusted
};

// Never fails: what could not be read stays at its default and valid is false.
snapshotSourceContinuity ParseSnapshotSourceContinuity(std::string_view source);

// base, trimmed and lower-cased, ends with ":buffer".
bool IsBufferSnapshotContinuityBase(std::string_view base);

// Whether the round's reply may be cut out of the visible snapshot by line
// positions relative to the baseline snapshot (screen/anchor_policy.h).
using NotifyTextAnchorPolicy = screen::NotifyTextAnchorPolicy;

// The policy for a baseline snapshot ("prev", chosen by the caller) and the
// visible one ("cur"). A responder is the subscriber that answered, compared
// by identity only; nullptr when the snapshot had none.
NotifyTextAnchorPolicy ChooseNotifyTextAnchorPolicy(std::string_view prevSource, const void* prevResponder,
                                              int prevCols, std::string_view curSource,
                                              const void* curResponder, int curCols);

}  // namespace kivo::session
