#pragma once
// The keys a card's shortcut buttons may press.

#include <optional>
#include <string>
#include <string_view>

namespace kivo::lark {

// The bytes the key name (trimmed, any case) types; nullopt for a key that
// is not supported. Quitting the agent is two Ctrl-C in one write: most agents
// ask for the second one to confirm.
std::optional<std::string> LarkShortcutInputSequence(std::string_view key);

}  // namespace kivo::lark
