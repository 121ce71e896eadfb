#include "session/snapshot_kind.h"

#include "common/gopath.h"

namespace kivo::session {

bool isHeadlessSnapshotSource(std::string_view source) {
  return ToLower(TrimSpace(source)).starts_with("headless:");
}

bool isBrowserSnapshotSource(std::string_view source) {
  return ToLower(TrimSpace(source)).starts_with("browser:");
}

}  // namespace kivo::session
