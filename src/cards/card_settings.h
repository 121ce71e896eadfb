#pragma once
// The settings of one session's cards, plain values: the reply bridge sets
// them and the card button switches the summary; every card reads them.
// Guarded by the owning session's lock like the rest of its card state.

#include <string>

namespace kivo::cards {

struct CardSettings {
  // Cards wait until the session has a chat: a bridge that needs one asks for
  // it, and binding a chat lifts it.
  bool requireLarkChat = false;
  // The name the session's cards give the assistant (trimmed; empty: none set).
  std::string assistantName;
  // The round's cards offer an automatic summary.
  bool autoSummary = false;
};

}  // namespace kivo::cards
