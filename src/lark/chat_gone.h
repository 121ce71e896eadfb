#pragma once
// Platform answers meaning a chat is gone for this bot: the group was
// dissolved or is unknown, or the bot is no longer one of its members. Only
// such an answer lets the contact assistant give up a person's group for a new
// one; any other failure (a rate limit, a permission, a server fault) may pass,
// and the group stays.

#include <cstdint>

#include "common/error.h"

namespace kivo::lark {

inline constexpr int64_t kLarkBotNotInChatCode = 230002;       // the bot is outside the group
inline constexpr int64_t kLarkChatIDInvalidCode = 232006;      // no chat with this id
inline constexpr int64_t kLarkChatDissolvedCode = 232009;      // the group was dissolved
inline constexpr int64_t kLarkOperatorNotInChatCode = 232011;  // the bot (the caller) is not in the chat

bool IsLarkChatGoneCode(int64_t code);

// The cause that an error carries when the platform answered with one of
// those codes; matched through wraps with IsLarkChatGone.
const Error& ErrLarkChatGone();
bool IsLarkChatGone(const Error& err);

}  // namespace kivo::lark
