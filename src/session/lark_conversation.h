#pragma once
// The chat context that agents read about their Feishu/Lark chat, and the
// provider of chat history (the reply bridge registers itself as one).

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/timefmt.h"

namespace kivo::session {

// The bot an agent speaks for.
struct LarkAgentIdentity {
  std::string BotID;
  std::string BotName;
  std::string AppID;
  std::string AppName;
};

// The chat context of one session, kept in memory by the Manager.
struct LarkAgentContext {
  LarkAgentIdentity Self;
  std::string SessionID;
  std::string SessionName;
  std::string ChatID;
  std::string ChatName;
  std::string ChatType;
  std::string TopicRootID;
  std::string ThreadID;
  std::string LatestMessageID;
  std::string LatestParentID;
  std::string LatestRootID;
  std::string LatestSenderID;
  TimePoint LatestMessageTime{};
  TimePoint UpdatedAt{};
};

struct LarkChatMetadata {
  std::string ChatID;
  std::string ChatName;
  std::string ChatType;
};

struct LarkMessageAttachment {
  std::string Kind;  // "image" or "file"
  std::string Key;
  std::string Name;
};

struct LarkChatMessage {
  std::string MessageID;
  std::string ParentID;
  std::string RootID;
  std::string ThreadID;
  std::string MessageType;
  std::string Text;
  std::string SenderID;
  std::string SenderType;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  bool Deleted = false;
  std::vector<LarkMessageAttachment> Attachments;
};

class LarkConversationProvider {
 public:
  virtual ~LarkConversationProvider() = default;
  // Oldest first; thread_id empty for the whole chat.
  virtual Result<std::vector<LarkChatMessage>> LarkChatMessages(const Context& ctx,
                                                                const std::string& chat_id, int limit,
                                                                const std::string& thread_id) = 0;
  virtual Result<::kivo::session::LarkChatMetadata> LarkChatMetadata(const Context& ctx,
                                                                     const std::string& chat_id) = 0;
};

}  // namespace kivo::session
