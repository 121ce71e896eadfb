#pragma once
// Values the reply bridge exchanges with the open platform.

#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "session/custom_shortcut.h"
#include "session/start_preset.h"

namespace kivo::lark {

// A platform call's context: its cancellation and, while a message of a topic
// thread is handled, whether replies go into that thread.
struct LarkCallContext {
  Context Ctx = Context::Background();
  std::optional<bool> TopicReply;
};

struct LarkBotIdentity {
  std::string OpenID, UserID, UnionID;
  bool HasAny() const;
  LarkBotIdentity Trimmed() const;
  bool operator==(const LarkBotIdentity&) const = default;
};

// One message as the message-read request returns it.
struct LarkReferencedMessage {
  std::string MessageID, MessageType, Content;
  bool Deleted = false;
  bool operator==(const LarkReferencedMessage&) const = default;
};

using LarkStartPreset = session::SessionStartPreset;

// The platform's answer to a reply that opened a new thread.
struct LarkThreadReply {
  std::string MessageID, RootID, ThreadID;
};

using LarkShortcut = session::LarkCustomShortcut;

}  // namespace kivo::lark
