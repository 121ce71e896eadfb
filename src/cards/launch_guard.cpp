/*
 * Replaces a whole text by a fixed placeholder when it shows a launch assignment or the session
 * token. Text and token are compared with their white space removed, so "KIVO_API_" at the end of
 * one row and "URL=" on the next still match.
 */
#include "cards/launch_guard.h"

#include <array>

#include "common/strings.h"
#include "common/utf8.h"

namespace kivo::cards {

namespace {

// Searched for in text without white space, so an entry must hold none itself; hence "unset"
// joined to its variable.
constexpr std::array<std::string_view, 7> kLaunchEnvironmentMarkers = {
    "KIVO_SESSION_TOKEN=", "KIVO_API_URL=", "KIVO_SESSION_ID=",  "CLAUDE_CONFIG_DIR=",
    "CODEX_HOME=",         "unsetCODEX_HOME", "WENDLE_HOOK_TOKEN=",
};

std::string withoutWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    UTF8Char r = DecodeUTF8Char(text, i);
    if (!IsUnicodeSpace(r.Code)) out.append(text, i, r.Size);
    i += r.Size;
  }
  return out;
}

bool holdsMarker(const std::string& compact) {
  for (std::string_view marker : kLaunchEnvironmentMarkers) {
    if (compact.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool ContainsInternalLaunchEnvironment(std::string_view text) { return holdsMarker(withoutWhiteSpace(text)); }

bool ContainsLaunchSecret(std::string_view text, std::string_view sessionToken) {
  std::string compact = withoutWhiteSpace(text);
  if (holdsMarker(compact)) return true;
  std::string token = withoutWhiteSpace(sessionToken);
  // An empty token would be found at position 0 of any text, hence the check.
  return !token.empty() && compact.find(token) != std::string::npos;
}

std::string GuardLaunchEnvironment(std::string text, std::string_view sessionToken, bool startup) {
  if (!ContainsLaunchSecret(text, sessionToken)) return text;
  return std::string(startup ? kCardStartingText : kCardRunningText);
}

}  // namespace kivo::cards
