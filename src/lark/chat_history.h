#pragma once
// A chat's message history as agents read it: each platform item turned into
// a readable message with its images and files, and the times the platform
// writes as milliseconds.

#include <string>

#include "common/json.h"
#include "common/timefmt.h"
#include "session/lark_conversation.h"

namespace kivo::lark {

// Milliseconds since 1970 as decimal text; the zero instant for anything that
// is not a positive integer.
TimePoint ParseLarkMillisecondTime(const std::string& text);

// What a message without readable text shows, by its type.
std::string LarkMessageTypePlaceholder(const std::string& message_type);

// One item of the message-list answer.
session::LarkChatMessage NormalizeLarkHistoryMessage(const Json& item);

}  // namespace kivo::lark
