#pragma once
// The rules of bot records: ids, the system prompt, names, the effective
// configuration a bot runs with, and the session ids that may name folders.

#include <string>
#include <string_view>

#include "app/config.h"
#include "common/error.h"
#include "httpapi/bot_service.h"

namespace kivo::app {

inline constexpr const char* kDefaultBotID = "default";

// 1 to 64 characters, each a lower-case ASCII letter, a digit or "-".
bool ValidBotID(std::string_view id);
// "bot-" and 24 lower-case hexadecimal digits from 12 random bytes.
Result<std::string> NewBotID();
// At most 20000 characters, none a terminal control character (tab, line
// feed and carriage return allowed). Invalid UTF-8 counts as U+FFFD.
Error ValidateBotSystemPrompt(std::string_view prompt);
// Characters, every invalid byte counting as one.
size_t BotTextLength(std::string_view text);
// Not empty, not "." or "..", not starting with "/", without "/" or "\".
bool SafeSessionDataID(std::string_view id);

// The global configuration with the bot's credentials, system prompt, default
// agent and (when set) default directory, and the legacy agent keys to match.
Config BotEffectiveConfig(const Config& cfg, const BotConfig& bot);

}  // namespace kivo::app
