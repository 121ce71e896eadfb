#pragma once
// Where a session stands: its shell answers a round ("running"), it waits
// for the next input ("waiting"), or its shell has ended ("exited", or
// "failed" when it could not start or ended on an error). The record keeps
// the value; the text exists only where the record is stored, sent or logged.

#include <optional>
#include <ostream>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kivo::session {

enum class SessionStatus { kRunning, kWaiting, kExited, kFailed };

// The status's text: "running", "waiting", "exited" or "failed".
std::string_view SessionStatusText(SessionStatus status);
// The status the text names exactly as written; none for any other text.
std::optional<SessionStatus> ParseSessionStatus(std::string_view text);

// Whether the shell has ended: "exited" or "failed".
inline bool ShellEnded(SessionStatus status) { return status == SessionStatus::kExited || status == SessionStatus::kFailed; }

inline std::ostream& operator<<(std::ostream& out, SessionStatus status) { return out << SessionStatusText(status); }

// In JSON a status is its text.
NLOHMANN_JSON_SERIALIZE_ENUM(SessionStatus, {
                                                {SessionStatus::kRunning, "running"},
                                                {SessionStatus::kWaiting, "waiting"},
                                                {SessionStatus::kExited, "exited"},
                                                {SessionStatus::kFailed, "failed"},
                                            })

}  // namespace kivo::session

template <>
struct fmt::formatter<kivo::session::SessionStatus> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(kivo::session::SessionStatus status, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo::session::SessionStatusText(status), ctx);
  }
};
