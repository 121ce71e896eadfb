/*
 * Maps a session mode to its text and back; stored text loses its surrounding Unicode white space
 * first, and whatever then names no mode becomes the shell.
 */
#include "common/session_mode.h"

#include "common/strings.h"

namespace kivo {

std::string_view SessionModeText(SessionMode mode) {
  switch (mode) {
    case SessionMode::kAgent:
      return "agent";
    case SessionMode::kShell:
      break;
  }
  return "shell";
}

std::optional<SessionMode> ParseSessionMode(std::string_view text) {
  if (text == "shell") return SessionMode::kShell;
  if (text == "agent") return SessionMode::kAgent;
  return std::nullopt;
}

SessionMode StoredSessionMode(std::string_view text) {
  return ParseSessionMode(TrimUnicodeSpace(text)).value_or(SessionMode::kShell);
}

}  // namespace kivo
