#pragma once
// The text of a chat message as inputs: mention placeholders taken out, the
// ignore prefix recognised, and the text split into pipeline pieces at bars.

#include <string>
#include <string_view>
#include <vector>

#include "lark/route_context.h"

namespace kivo::lark {

// Pieces at "|" and at U+FF5C, U+FE31, U+FFE8, each trimmed, empty ones
// dropped. A backslash before "|" keeps the bar as a character; before any
// other character both stay and nothing splits.
std::vector<std::string> SplitLarkPipeline(std::string_view text);

// Every occurrence of each mention's non-blank key removed, then trimmed.
std::string CleanLarkMentionKeys(const std::string& text, const std::vector<LarkMention>& mentions);

// The cleaned text begins with the (trimmed, non-empty) prefix followed by
// white space: a note among people, not meant for the agent.
bool ShouldIgnoreIncomingText(const std::string& text, const std::string& ignore_prefix);

// Made of ASCII digits only (and not empty) after trimming.
bool IsLarkDigitsOnly(std::string_view text);

// The text is the command (trimmed) with "/" or the full-width solidus U+FF0F.
bool IsLarkSlashCommand(const std::string& text, std::string_view name);

}  // namespace kivo::lark
