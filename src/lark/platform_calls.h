#pragma once
// Every request the bot makes of the open platform, as one interface: the
// open-platform client implements it, and the bot's replaceable call seams
// default to it.

#include <string>
#include <vector>

#include "common/error.h"
#include "lark/message_content.h"
#include "lark/pending_files.h"
#include "lark/platform_types.h"
#include "session/lark_conversation.h"

namespace kivo::lark {

class LarkPlatformCalls {
 public:
  virtual ~LarkPlatformCalls() = default;

  virtual Error ReplyTextToMessage(const LarkCallContext& ctx, const std::string& message_id,
                                   const std::string& text) = 0;
  virtual Error SendTextToChat(const LarkCallContext& ctx, const std::string& chat_id, const std::string& text) = 0;
  // Replies to the message in a new thread (the text message holds title);
  // uuid makes a repeated request post nothing twice.
  virtual Result<LarkThreadReply> ReplyLarkTopicThread(const LarkCallContext& ctx, const std::string& message_id,
                                                       const std::string& title, const std::string& uuid) = 0;
  virtual Error AddLarkMessageReaction(const LarkCallContext& ctx, const std::string& message_id,
                                       const std::string& emoji) = 0;
  // A session's group of the owner and the developer, named for the session.
  virtual Result<std::string> CreateLarkChat(const LarkCallContext& ctx, const std::string& session_id,
                                             const std::string& name, const std::string& owner_open_id) = 0;
  virtual Result<std::string> CreateLarkContactChat(const LarkCallContext& ctx, const std::string& session_id,
                                                    const std::string& name,
                                                    const std::vector<std::string>& members) = 0;
  virtual Error RemoveLarkBotFromChat(const LarkCallContext& ctx, const std::string& chat_id) = 0;
  virtual Result<std::string> FetchLarkUserDisplayName(const LarkCallContext& ctx, const std::string& open_id) = 0;
  virtual Result<std::vector<LarkReferencedMessage>> FetchLarkReferencedMessages(const LarkCallContext& ctx,
                                                                                 const std::string& message_id) = 0;
  // The cached identity, else a fetched one.
  virtual Result<LarkBotIdentity> FetchLarkBotIdentity(const LarkCallContext& ctx) = 0;
  virtual Result<session::LarkChatMetadata> FetchLarkChatMetadata(const LarkCallContext& ctx,
                                                                  const std::string& chat_id) = 0;
  // One page of the chat (or of the thread when thread_id is not blank),
  // oldest first: at most 100 messages, 50 in a thread; 50 when limit < 1.
  virtual Result<std::vector<session::LarkChatMessage>> LarkChatMessages(const LarkCallContext& ctx,
                                                                         const std::string& chat_id, int limit,
                                                                         const std::string& thread_id) = 0;
  // One image or file of a message into <uploads>/<session id>/lark.
  virtual Result<PendingLarkAttachment> DownloadLarkAttachment(const LarkCallContext& ctx,
                                                               const std::string& message_id,
                                                               const std::string& session_id,
                                                               const LarkAttachmentRef& ref) = 0;
};

}  // namespace kivo::lark
