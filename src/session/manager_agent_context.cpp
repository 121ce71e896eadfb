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

constexpr int kDefaultMessageLimit = 50;
constexpr int kMaxMessageLimit = 100;

}  // namespace

AgentLarkContextReply Manager::AgentLarkContext(const Context& ctx, const std::string& sessionID,
                                                const std::string& token) const {
  SessionReply found = GetSession(ctx, TrimUnicodeSpace(sessionID));
  if (found.err || !found.found) return AgentLarkContextReply{};
  const Session& s = found.session;

  const std::string given = TrimUnicodeSpace(token);
  if (given.empty() || !crypto::ConstantTimeEqual(given, TrimUnicodeSpace(s.RecoveryKey))) {
    return AgentLarkContextReply{{}, true, ErrInvalidAgentContextToken()};
  }
  const std::string chatID = TrimUnicodeSpace(s.LarkChatID);
  if (chatID.empty()) return AgentLarkContextReply{{}, true, ErrSessionNotBoundToLarkChat()};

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
  if (provider) {
    // The chat's name and type are a courtesy: a failing lookup keeps the
    // recorded ones rather than failing the agent's request.
    if (auto meta = provider->LarkChatMetadata(ctx, chatID); meta.ok()) {
      if (!TrimUnicodeSpace(meta->ChatName).empty()) c.ChatName = meta->ChatName;
      if (!TrimUnicodeSpace(meta->ChatType).empty()) c.ChatType = meta->ChatType;
    }
  }
  if (c.ChatName.empty()) c.ChatName = chatID;
  return AgentLarkContextReply{std::move(c), true, Error()};
}

AgentLarkMessagesReply Manager::AgentLarkMessages(const Context& ctx, const std::string& sessionID,
                                                  const std::string& token, int limit,
                                                  const std::string& scope) const {
  AgentLarkContextReply got = AgentLarkContext(ctx, sessionID, token);
  if (!got.found || got.err) return AgentLarkMessagesReply{{}, got.found, got.err};

  std::shared_ptr<LarkConversationProvider> provider;
  {
    ReadLock lk(mu_);
    provider = larkConversationProvider_;
  }
  if (!provider) return AgentLarkMessagesReply{{}, true, ErrLarkContextServiceUnavailable()};

  if (limit < 1) limit = kDefaultMessageLimit;
  if (limit > kMaxMessageLimit) limit = kMaxMessageLimit;
  const std::string thread = TrimUnicodeSpace(scope) == "group" ? std::string() : got.context.ThreadID;
  auto messages = provider->LarkChatMessages(ctx, got.context.ChatID, limit, thread);
  if (!messages) return AgentLarkMessagesReply{{}, true, messages.error()};

  LarkChatMessagePage page;
  page.Context = std::move(got.context);
  page.Messages = std::move(*messages);
  page.Count = static_cast<int>(page.Messages.size());
  return AgentLarkMessagesReply{std::move(page), true, Error()};
}

}  // namespace kivo::session
