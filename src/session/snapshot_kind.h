#pragma once
// Which kind of renderer a snapshot came from, as its source string names it,
// and the purposes a snapshot request can carry.

#include <string_view>

// ComposerSourceOf lives with the readiness test.
#include "session/composer_readiness.h"

namespace kivo::session {

// The screen just before a submitted input: the round's baseline.
inline constexpr std::string_view kSnapshotPurposeInputBaseline = "input_baseline";
// Polling for a restarted agent's composer.
inline constexpr std::string_view kSnapshotPurposeAgentRestart = "agent_restart";
// Refreshing the start-up card.
inline constexpr std::string_view kSnapshotPurposeStartupRefresh = "startup_refresh";

// The source, trimmed and lower-cased, begins with "headless:".
bool IsHeadlessSnapshotSource(std::string_view source);
// ... with "browser:".
bool IsBrowserSnapshotSource(std::string_view source);

}  // namespace kivo::session
