/*
 * Reads one page of recent messages from the Lark open platform and offers it, together with chat
 * metadata, to the session manager as a provider. A provider call locks its weak reference to the
 * bridge, wraps the caller's context and forwards the request. The history read then builds the
 * query, sorts out failures and normalises the items.
 */
#include "lark/agent_context_service.h"

#include <algorithm>

#include "common/percent_encoding.h"
#include "common/strings.h"
#include "lark/chat_history.h"
#include "lark/open_platform_calls.h"
#include "lark/reply_bridge.h"
#include "session/lark_agent_context.h"
#include "session/manager.h"

namespace kivo::lark {
namespace {

constexpr int kDefaultHistoryLimit = 50;
// The platform serves at most this many messages of a chat or a thread in
// one page, and refuses a larger page_size.
constexpr int kMaxHistoryLimit = 50;

}  // namespace

Result<std::vector<session::LarkChatMessage>> LarkOpenPlatformCalls::LarkChatMessages(const LarkCallContext& ctx,
                                                                                const std::string& chat_id, int limit,
                                                                                const std::string& thread_id) {
  auto client = apiClient();
  const std::string chat = TrimUnicodeSpace(chat_id);
  // A chat id is required even for a thread read, although the request then names only the thread.
  if (!client || chat.empty()) return session::ErrLarkContextServiceUnavailable();
  // The default comes before the cap: 0 becomes 50, 20 stays 20 and 200 is cut to 50.
  if (limit < 1) limit = kDefaultHistoryLimit;
  limit = std::min(limit, kMaxHistoryLimit);
  const std::string thread = TrimUnicodeSpace(thread_id);
  auto a = client->Request(
      ctx.Ctx, "GET",
      RequestPath("/open-apis/im/v1/messages?container_id_type={}&container_id={}&sort_type=ByCreateTimeDesc&page_size={}",
                  {thread.empty() ? "chat" : "thread", thread.empty() ? chat : thread, std::to_string(limit)}));
  if (!a) return a.error();
  // A failed request is passed on unchanged above; an answer with a nonzero code becomes a new
  // error here.
  if (a->Code != 0) return Error::New("飞书群消息接口返回 code " + std::to_string(a->Code) + ": " + a->Msg);
  std::vector<session::LarkChatMessage> out;
  const Json& data = a->Data();
  auto items = data.find("items");
  // An answer without an items array counts as an empty history, not as an error.
  if (items == data.end() || !items->is_array()) return out;
  for (const auto& item : *items) {
    if (item.is_object()) out.push_back(NormalizeLarkHistoryMessage(item));
  }
  // The platform answers newest first; agents read a conversation in order.
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<session::LarkChatMessage>> LarkBridgeConversationProvider::LarkChatMessages(
    const Context& ctx, const std::string& chat_id, int limit, const std::string& thread_id) {
  auto bridge = bridge_.lock();
  // The locked pointer keeps the bridge alive until the call returns, even if its other owners let
  // go meanwhile.
  if (!bridge) return session::ErrLarkContextServiceUnavailable();
  return bridge->Calls().LarkChatMessages(LarkCallContext{ctx, std::nullopt}, chat_id, limit, thread_id);
}

Result<session::LarkChatMetadata> LarkBridgeConversationProvider::LarkChatMetadata(const Context& ctx,
                                                                                  const std::string& chat_id) {
  auto bridge = bridge_.lock();
  if (!bridge) return session::ErrLarkContextServiceUnavailable();
  return bridge->LarkChatMetadata(LarkCallContext{ctx, std::nullopt}, chat_id);
}

// The provider stores only a weak reference, so installing it does not keep the bridge alive; the
// caller must hold on to it.
void InstallLarkConversationProvider(const std::shared_ptr<LarkReplyBridge>& bridge, session::Manager& manager) {
  manager.SetLarkConversationProvider(std::make_shared<LarkBridgeConversationProvider>(bridge));
}

}  // namespace kivo::lark
