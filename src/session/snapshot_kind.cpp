#include "session/snapshot_kind.h"

#include "common/gopath.h"

namespace kivo::session {

bool IsHeadlessSnapshotSource(std::string_view source) {
  return ToLower(TrimSpace(source)).starts_with("headless:");
}

bool IsBrowserSnapshotSource(std::string_view source) {
  return ToLower(TrimSpace(source)).starts_with("browser:");
}

}  // namespace kivo::session
