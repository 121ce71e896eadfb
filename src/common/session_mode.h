#pragma once
// What a session runs: the shell alone, or an agent started in it. The
// runtime, the chat side and the cards all read the mode. The record keeps
// the value; the text ("shell", "agent") exists only where the record is
// stored, sent or logged.

#include <optional>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

namespace kivo {

enum class SessionMode { kShell, kAgent };

// The mode's text: "shell" or "agent".
std::string_view SessionModeText(SessionMode mode);
// The mode the text names exactly as written; none for any other text.
std::optional<SessionMode> ParseSessionMode(std::string_view text);
// The mode of a stored record. Older rows may hold a blank mode, and a text
// the service never writes leaves no agent to resume either: both are the
// shell, which is what a session runs when it knows of no agent.
SessionMode StoredSessionMode(std::string_view text);

inline std::ostream& operator<<(std::ostream& out, SessionMode mode) { return out << SessionModeText(mode); }

}  // namespace kivo

template <>
struct fmt::formatter<kivo::SessionMode> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(kivo::SessionMode mode, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo::SessionModeText(mode), ctx);
  }
};
