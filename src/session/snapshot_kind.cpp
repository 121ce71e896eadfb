/*
 * Tells snapshot sources apart by prefix, ignoring case and outer blanks: " Headless:1" is
 * headless, "headless" without a colon is neither.
 */
#include "session/snapshot_kind.h"

#include "common/strings.h"

namespace kivo::session {

bool IsHeadlessSnapshotSource(std::string_view source) {
  return ToLowerASCII(TrimUnicodeSpace(source)).starts_with("headless:");
}

bool IsBrowserSnapshotSource(std::string_view source) {
  return ToLowerASCII(TrimUnicodeSpace(source)).starts_with("browser:");
}

}  // namespace kivo::session
