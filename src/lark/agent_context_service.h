#pragma once
// The reply bridge as the Manager's source of chat history and chat metadata,
// which agents read through their session's context routes.

#include <memory>

#include "session/lark_conversation.h"

namespace kivo::session {
class Manager;
}

namespace kivo::lark {

class LarkReplyBridge;

// Holds the bridge weakly: the bridge owns a reference to the Manager, so a
// strong one back would keep both alive for good. Once the bridge is gone,
// both reads answer that the context service is unavailable.
class LarkBridgeConversationProvider final : public session::LarkConversationProvider {
 public:
  explicit LarkBridgeConversationProvider(std::weak_ptr<LarkReplyBridge> bridge) : bridge_(std::move(bridge)) {}

  Result<std::vector<session::LarkChatMessage>> LarkChatMessages(const Context& ctx, const std::string& chat_id,
                                                                 int limit, const std::string& thread_id) override;
  Result<session::LarkChatMetadata> LarkChatMetadata(const Context& ctx, const std::string& chat_id) override;

 private:
  std::weak_ptr<LarkReplyBridge> bridge_;
};

// Makes the bridge the provider of manager.
void InstallLarkConversationProvider(const std::shared_ptr<LarkReplyBridge>& bridge, session::Manager& manager);

}  // namespace kivo::lark
