#pragma once
// The folder-trust question that Claude Code, Codex and TRAE CLI ask when they
// start in a directory they do not know yet.

#include <optional>
#include <string>
#include <string_view>

#include "screen/composer_source.h"

namespace kivo::screen {

// The keys that answer the trust question on screen: "\r" when the trusting
// option is selected, else the arrow key (ESC "[A" or ESC "[B") that moves to
// it. nullopt when the question is not shown, or shown in a form that cannot
// be answered safely (screen not read from the buffer, options ambiguous,
// ordinary text below the menu, unknown agent kind).
std::optional<std::string> WorkspaceTrustMenu(std::string_view screen, const ComposerSource& source,
                                              std::string_view agentKind);

}  // namespace kivo::screen
