#pragma once
// What the agent-context service answers an agent with, its JSON forms and the
// errors that the routes turn into status codes.

#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "session/lark_conversation.h"

namespace kivo::session {

// Matched with Is(), also when wrapped.
const Error& ErrInvalidAgentContextToken();     // "invalid agent context token"
const Error& ErrSessionNotBoundToLarkChat();    // "session is not bound to a Feishu chat"
const Error& ErrLarkContextServiceUnavailable();  // "Feishu context service is unavailable"

struct LarkChatMessagePage {
  LarkAgentContext Context;
  std::vector<LarkChatMessage> Messages;  // oldest first
  int Count = 0;
};

// next over earlier: an empty chat id, name or type keeps the earlier one, and
// without a latest message id all five latest-message fields stay as they were.
LarkAgentContext MergeLarkAgentContext(const LarkAgentContext& earlier, LarkAgentContext next);

Json LarkAgentIdentityToJson(const LarkAgentIdentity& id);
Json LarkAgentContextToJson(const LarkAgentContext& c);
Json LarkChatMessageToJson(const LarkChatMessage& m);
Json LarkChatMessagePageToJson(const LarkChatMessagePage& p);

}  // namespace kivo::session
