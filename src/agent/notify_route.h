#pragma once
// The per-session files that bind a Codex or TRAE CLI agent's completion
// reports to its session: the notify route file (the session's turn-ended
// address and token) and, for Viruz running Codex, the private Codex home.
// Both hold or are named by the session token, so both go with the session.

#include <string>

#include "common/error.h"

namespace kivo::agent {

// SHA-256 of the token as 64 lower-case hexadecimal digits.
std::string SessionTokenDigest(const std::string& token);

// <recovery base>/notify-routes/<digest>.json
std::string NotifyRouteFilePath(const std::string& recoveryBase, const std::string& token);

// {"url":…,"session_id":…,"token":…}, compact, no final newline.
std::string NotifyRouteContent(const std::string& url, const std::string& sessionID, const std::string& token);

// Writes the route file (mode 0600, its folder 0700); returns its path.
Result<std::string> WriteNotifyRoute(const std::string& recoveryBase, const std::string& url,
                                     const std::string& sessionID, const std::string& token);

// <Codex home>/kivo/<first 16 digits of the digest>
std::string PrivateCodexHomePath(const std::string& codexHome, const std::string& token);

// Removes the route file and the private Codex home of a deleted session. The
// private home's entries are links into the user's Codex home: the links go,
// what they point to stays.
void RemoveSessionNotifyFiles(const std::string& recoveryBase, const std::string& codexHome,
                              const std::string& token);

}  // namespace kivo::agent
