#pragma once
// Whether an agent that was just launched shows its input composer, the box in
// which the next prompt is typed, judged from the visible screen.

#include <string_view>

#include "screen/composer_source.h"

namespace kivo::screen {

// Never ready while a menu or the folder-trust question is on screen. Kinds
// without a composer test ("custom", "gemini", ...) are ready otherwise. Codex
// and TRAE CLI are ready when the cursor rests on a prompt line; Claude Code
// and Viruz also when their composer box and footer are drawn at the screen's
// end of a buffer capture.
bool StartupAgentComposerReady(std::string_view screen, const ComposerSource& source, std::string_view agentKind);

}  // namespace kivo::screen
