// Topic sessions: "/t" opens a thread of the group chat with a session of
// its own that inherits the group session's agent and directory.

#include "common/strings.h"
#include "lark/message_router.h"
#include "lark/topic_command.h"
#include "session/manager.h"

namespace kivo::lark {

std::optional<session::Session> LarkMessageRouter::FindTopicSession(const LarkCallContext& ctx,
                                                                    const std::string& chat_id,
                                                                    const std::string& root_id,
                                                                    const std::string& thread_id) {
  if (!manager_ || chat_id.empty() || (root_id.empty() && thread_id.empty())) return std::nullopt;
  auto list = manager_->ListSessions(ctx.Ctx);
  if (!list) return std::nullopt;
  for (const auto& s : *list) {
    if (!thread_id.empty() && s.LarkThreadID != thread_id) continue;
    if (s.LarkChatID != chat_id || s.LarkTopicRootID.empty()) continue;
    if ((!root_id.empty() && root_id == s.LarkTopicRootID) || (!thread_id.empty() && thread_id == s.LarkThreadID)) {
      return s;
    }
  }
  return std::nullopt;
}

LarkRouteResult LarkMessageRouter::CreateTopicSession(const LarkCallContext& ctx, const std::string&,
                                                      const LarkIncomingMessage& in) {
  return {"", bridge_->ReplyLarkText(ctx, in.RC.MessageID, "创建话题会话失败：Feishu topic API unavailable")};
}

Error LarkMessageRouter::NameUntitledTopic(const LarkCallContext&, const std::shared_ptr<session::RuntimeSession>&,
                                           const std::string&) {
  return Error();
}

}  // namespace kivo::lark
