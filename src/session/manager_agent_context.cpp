// The chat context that an agent reads about its own session, authorised by
// the session's token so that one session's agent cannot read another's chat.

#include <mutex>
#include <shared_mutex>

#include "common/crypto.h"
#include "common/strings.h"
#include "session/manager.h"

namespace kivo::session {
namespace {

using ReadLock = std::shared_lock<WriterPreferringMutex>;
using WriteLock = std::unique_lock<WriterPreferringMutex>;

constexpr int kDefaultMessageLimit = 50;
constexpr int kMaxMessageLimit = 100;

}  // namespace

Result<Found<LarkAgentContext>> Manager::AgentLarkContext(const Context& ctx, const std::string& sessionID,
                                                          const std::string& token) const {
  // A failed lookup answers as an unknown session: its error is not the agent's.
  auto found = GetSession(ctx, TrimUnicodeSpace(sessionID));
  if (!found || !found->found) return Found<LarkAgentContext>{};
  const Session& s = found->value;

  const std::string given = TrimUnicodeSpace(token);
  if (given.empty() || !crypto::ConstantTimeEqual(given, TrimUnicodeSpace(s.RecoveryKey))) {
    return ErrInvalidAgentContextToken();
  }
  const std::string chatID = TrimUnicodeSpace(s.LarkChatID);
  if (chatID.empty()) return ErrSessionNotBoundToLarkChat();

  // Copied under the lock; the provider is asked after it is released, as it
  // may call back into this Manager.
  LarkAgentContext c;
  std::shared_ptr<LarkConversationProvider> provider;
  {
    ReadLock lk(mu_);
    if (auto it = larkAgentContexts_.find(s.ID); it != larkAgentContexts_.end()) c = it->second;
    c.Self = larkIdentity_;
    provider = larkConversationProvider_;
  }
  c.SessionID = s.ID;
  c.SessionName = s.Name;
  c.ChatID = chatID;
  if (!s.LarkTopicRootID.empty()) c.TopicRootID = s.LarkTopicRootID;
  if (!s.LarkThreadID.empty()) c.ThreadID = s.LarkThreadID;
  // A chat without a name of its own (none recorded, none from the platform)
  // goes by the session's name; only a session without one shows the chat id.
  if (c.ChatName.empty()) c.ChatName = s.Name;
  if (provider) {
    // The chat's name and type are a courtesy: a failing lookup keeps the
    // recorded ones rather than failing the agent's request.
    if (auto meta = provider->LarkChatMetadata(ctx, chatID); meta.ok()) {
      if (!TrimUnicodeSpace(meta->ChatName).empty()) c.ChatName = meta->ChatName;
      if (!TrimUnicodeSpace(meta->ChatType).empty()) c.ChatType = meta->ChatType;
    }
  }
  if (c.ChatName.empty()) c.ChatName = chatID;
  return Found<LarkAgentContext>{std::move(c), true};
}

Result<Found<LarkChatMessagePage>> Manager::AgentLarkMessages(const Context& ctx, const std::string& sessionID,
                                                              const std::string& token, int limit,
                                                              const std::string& scope) const {
  auto got = AgentLarkContext(ctx, sessionID, token);
  if (!got) return got.error();
  if (!got->found) return Found<LarkChatMessagePage>{};
  LarkAgentContext& context = got->value;

  std::shared_ptr<LarkConversationProvider> provider;
  {
    ReadLock lk(mu_);
    provider = larkConversationProvider_;
  }
  if (!provider) return ErrLarkContextServiceUnavailable();

  if (limit < 1) limit = kDefaultMessageLimit;
  if (limit > kMaxMessageLimit) limit = kMaxMessageLimit;
  const std::string thread = TrimUnicodeSpace(scope) == "group" ? std::string() : context.ThreadID;
  auto messages = provider->LarkChatMessages(ctx, context.ChatID, limit, thread);
  if (!messages) return messages.error();

  LarkChatMessagePage page;
  page.Context = std::move(context);
  page.Messages = std::move(*messages);
  page.Count = static_cast<int>(page.Messages.size());
  return Found<LarkChatMessagePage>{std::move(page), true};
}

void Manager::RecordLarkAgentContext(const std::string& sessionID, const LarkAgentContext& record) {
  const std::string id = TrimUnicodeSpace(sessionID);
  if (id.empty()) return;
  LarkAgentContext next = record;
  next.SessionID = id;
  if (IsZeroTime(next.UpdatedAt)) next.UpdatedAt = Now();
  WriteLock lk(mu_);
  auto it = larkAgentContexts_.find(id);
  larkAgentContexts_[id] = it == larkAgentContexts_.end() ? std::move(next) : MergeLarkAgentContext(it->second, next);
}

}  // namespace kivo::session
