// The platform reply that opens a topic's thread.

#include "lark/open_platform_calls.h"

#include "common/percent_encoding.h"

namespace kivo::lark {

Result<LarkThreadReply> LarkOpenPlatformCalls::ReplyLarkTopicThread(const LarkCallContext& ctx,
                                                              const std::string& message_id,
                                                              const std::string& title, const std::string& uuid) {
  auto client = apiClient();
  if (!client) return Error::New("Feishu topic API unavailable");
  // The uuid is the platform's idempotency key: the same message asking again
  // gets the thread it already has, never a second one.
  Json body = {{"msg_type", "text"},
               {"content", JsonDump(Json{{"text", title}})},
               {"reply_in_thread", true},
               {"uuid", uuid}};
  auto a = client->Request(ctx.Ctx, "POST", RequestPath("/open-apis/im/v1/messages/{}/reply", {message_id}), body);
  if (!a) return a.error();
  if (a->Code != 0) return Error::New("创建话题失败 code " + std::to_string(a->Code) + ": " + a->Msg);
  const bool hasData = a->Body.is_object() && a->Body.contains("data") && a->Body["data"].is_object();
  LarkThreadReply reply;
  if (hasData) {
    const Json& data = a->Data();
    reply = {JsonText(data, "message_id"), JsonText(data, "root_id"), JsonText(data, "thread_id")};
  }
  if (reply.MessageID.empty() || reply.ThreadID.empty()) return Error::New("飞书未返回新话题 ID");
  return reply;
}

}  // namespace kivo::lark
