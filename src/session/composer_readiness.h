#pragma once
// Composer readiness of a session's visible snapshot: the screen readers'
// test, given what the snapshot's source string says about its capture.

#include <string_view>

#include "screen/composer_source.h"

namespace kivo::session {

// The facts of a source string that the screen readers use: a valid buffer
// capture, and the cursor row when the page sent one.
screen::ComposerSource ComposerSourceOf(std::string_view source);

// Whether the agent of kind shows its input composer on screen.
bool AgentComposerReady(std::string_view screen, std::string_view source, std::string_view kind);

}  // namespace kivo::session
