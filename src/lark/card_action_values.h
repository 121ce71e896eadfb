#pragma once
// What a card callback carries and what it answers: the values the card
// layout attached to an element, read back as text, and the toast.

#include <cstdint>
#include <string>

#include "common/json.h"

namespace kivo::lark {

inline constexpr const char* kCardValueAction = "kivo_action";
inline constexpr const char* kCardValueOlderAction = "wendle_action";
inline constexpr const char* kCardValueSessionID = "session_id";
inline constexpr const char* kCardValueUpdateNo = "update_no";
inline constexpr const char* kCardValueKey = "key";
inline constexpr const char* kCardValueCommand = "command";
inline constexpr const char* kCardValueInteractionID = "interaction_id";
inline constexpr const char* kCardFormStartupInput = "kivo_startup_input";

// A member read as text: a text unchanged, a number in its shortest decimal
// form, anything else (or nothing) as the empty text.
std::string CardValueText(const Json& object, const char* key);
// The card's update number: 0 when absent or not a decimal integer.
int64_t CardValueUpdateNo(const Json& value);

// {"toast":{"type":"info"|"warning","content":text}}
Json CardInfoToast(const std::string& text);
Json CardWarningToast(const std::string& text);

}  // namespace kivo::lark
