#include "session/snapshot_kind.h"

#include "common/strings.h"

namespace kivo::session {

bool isHeadlessSnapshotSource(std::string_view source) {
  return ToLowerASCII(TrimUnicodeSpace(source)).starts_with("headless:");
}

bool isBrowserSnapshotSource(std::string_view source) {
  return ToLowerASCII(TrimUnicodeSpace(source)).starts_with("browser:");
}

}  // namespace kivo::session
