#pragma once
// The platform calls made with the app's credentials through its
// open-platform client; the credentials may change while calls are made.

#include <memory>
#include <mutex>
#include <string>

#include "common/http_retry.h"
#include "lark/chat_settings.h"
#include "lark/open_platform_client.h"
#include "lark/platform_calls.h"

namespace kivo::lark {

class LarkOpenPlatformCalls final : public LarkPlatformCalls {
 public:
  // settings: the chats it makes are named and joined by them; it must
  // outlive the calls.
  LarkOpenPlatformCalls(std::string base_url, RetrySchedule schedule, std::string uploads_dir,
                        const LarkChatSettings& settings, std::string app_id, std::string app_secret);

  // Clears the cached bot identity.
  void SetAppCredentials(const std::string& app_id, const std::string& app_secret);
  std::string AppID() const;
  std::string AppSecret() const;
  // A client and both credentials.
  bool Configured() const;
  LarkBotIdentity CachedBotIdentity() const;
  void RememberBotIdentity(const LarkBotIdentity& id);

  Error ReplyTextToMessage(const LarkCallContext& ctx, const std::string& message_id,
                           const std::string& text) override;
  Error SendTextToChat(const LarkCallContext& ctx, const std::string& chat_id, const std::string& text) override;
  Result<LarkThreadReply> ReplyLarkTopicThread(const LarkCallContext& ctx, const std::string& message_id,
                                               const std::string& title, const std::string& uuid) override;
  Error AddLarkMessageReaction(const LarkCallContext& ctx, const std::string& message_id,
                               const std::string& emoji) override;
  Result<std::string> CreateLarkChat(const LarkCallContext& ctx, const std::string& session_id,
                                     const std::string& name, const std::string& owner_open_id) override;
  Result<std::string> CreateLarkContactChat(const LarkCallContext& ctx, const std::string& session_id,
                                            const std::string& name, const std::vector<std::string>& members) override;
  Error RemoveLarkBotFromChat(const LarkCallContext& ctx, const std::string& chat_id) override;
  Result<std::string> FetchLarkUserDisplayName(const LarkCallContext& ctx, const std::string& open_id) override;
  Result<std::vector<LarkReferencedMessage>> FetchLarkReferencedMessages(const LarkCallContext& ctx,
                                                                         const std::string& message_id) override;
  Result<LarkBotIdentity> FetchLarkBotIdentity(const LarkCallContext& ctx) override;
  Result<session::LarkChatMetadata> FetchLarkChatMetadata(const LarkCallContext& ctx,
                                                          const std::string& chat_id) override;
  Result<std::vector<session::LarkChatMessage>> LarkChatMessages(const LarkCallContext& ctx,
                                                                 const std::string& chat_id, int limit,
                                                                 const std::string& thread_id) override;
  Result<PendingLarkAttachment> DownloadLarkAttachment(const LarkCallContext& ctx, const std::string& message_id,
                                                       const std::string& session_id,
                                                       const LarkAttachmentRef& ref) override;

 private:
  std::shared_ptr<const OpenPlatformClient> apiClient() const;

  const std::string baseURL_;
  const RetrySchedule schedule_;
  const std::string uploadsDir_;
  const LarkChatSettings& settings_;

  mutable std::mutex mu_;  // credentials, client, identity
  std::string appID_, appSecret_;
  std::shared_ptr<const OpenPlatformClient> apiClient_;
  LarkBotIdentity botIdentity_;
};

}  // namespace kivo::lark
