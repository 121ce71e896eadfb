#pragma once
// What a session did with a chat message's input while its agent may be
// busy: typed it at once, or had it wait in the chat's queue, and why.

#include <string>

namespace kivo::session {

enum class ChatInputPlacement {
  TypeNow,             // idle, or digits that answer the agent's question
  QueuedBehindMenu,    // a terminal menu is shown or being answered
  QueuedUntilStarted,  // the agent program is still starting
  QueuedWhileRunning,  // the agent is working on a round
};

// The first input of a chat message and whom its cards speak for.
struct ChatInputOffer {
  std::string First;
  std::string MentionOpenID;
  std::string AssistantName;
};

}  // namespace kivo::session
