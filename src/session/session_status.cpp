/*
 * Turns a status into its text and back through one table, so both directions agree. A new status
 * needs a row here, or its text is empty and no text parses to it.
 */
#include "session/session_status.h"

namespace kivo::session {

namespace {

struct Named {
  SessionStatus status;
  std::string_view text;
};

constexpr Named kNames[] = {
    {SessionStatus::kRunning, "running"},
    {SessionStatus::kWaiting, "waiting"},
    {SessionStatus::kExited, "exited"},
    {SessionStatus::kFailed, "failed"},
};

}  // namespace

std::string_view SessionStatusText(SessionStatus status) {
  for (const auto& n : kNames) {
    if (n.status == status) return n.text;
  }
  return "";
}

std::optional<SessionStatus> ParseSessionStatus(std::string_view text) {
  for (const auto& n : kNames) {
    if (n.text == text) return n.status;
  }
  return std::nullopt;
}

}  // namespace kivo::session
