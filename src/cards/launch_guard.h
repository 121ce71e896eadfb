#pragma once
// The session shell's set-up line exports the agent hook's address, the
// session's id and token and the agents' homes. None of that may reach a chat:
// a text that shows one of those assignments, or the session's token itself,
// is replaced as a whole.

#include <string>
#include <string_view>

#include "cards/card_text.h"

namespace kivo::cards {

// With all white space removed (so a wrapped row still counts), the text holds
// one of the set-up line's assignments (KIVO_SESSION_TOKEN=, KIVO_API_URL=,
// KIVO_SESSION_ID=, CLAUDE_CONFIG_DIR=, CODEX_HOME=, unset CODEX_HOME,
// WENDLE_HOOK_TOKEN=).
bool ContainsInternalLaunchEnvironment(std::string_view text);

// The same, or the text shows the session's token (white space removed too);
// an empty token matches nothing.
bool ContainsLaunchSecret(std::string_view text, std::string_view sessionToken);

// The text, or the running placeholder (the start-up one for a start-up card)
// when it holds a launch secret.
std::string GuardLaunchEnvironment(std::string text, std::string_view sessionToken, bool startup = false);

}  // namespace kivo::cards
