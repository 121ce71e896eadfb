#pragma once
// Platform answers meaning a card message can no longer be changed: the
// message was deleted or recalled, or its chat is gone for the bot. Such a
// card is done with; writing it again can only fail the same way.

#include <cstdint>

#include "common/error.h"

namespace kivo::lark {

inline constexpr int64_t kLarkMessageGoneCode = 230011;  // the message was deleted or recalled

bool IsLarkCardGoneCode(int64_t code);

// The cause that an error carries when a card write was answered with one of
// those codes; matched through wraps with IsLarkCardGone.
const Error& ErrLarkCardGone();
bool IsLarkCardGone(const Error& err);

}  // namespace kivo::lark
