#pragma once
// Which session a Feishu/Lark chat (and a card or reply message) belongs to.
// The Feishu/Lark side implements the registry; the runtime only tells it which
// session a chat leads to.

#include <memory>
#include <string>
#include <vector>

namespace kivo::session {

class MessageRegistry {
 public:
  virtual ~MessageRegistry() = default;
  // Maps the chat to the session and makes the session the latest notified
  // one; nothing when either id is empty.
  virtual void RememberChat(const std::string& chat_id, const std::string& session_id) = 0;
  // The session was deleted: its message and chat ids are dropped, so the
  // registry does not grow for the life of the process.
  virtual void ForgetSession(const std::string& /*session_id*/) {}
  // Cards (and other messages) of the session: a reply to one reaches it; a
  // non-empty session becomes the latest notified one.
  virtual void Remember(const std::string& /*session_id*/, const std::vector<std::string>& /*message_ids*/ = {}) {}
  // The session is the latest one that sent a card.
  virtual void RememberLatest(const std::string& /*session_id*/) {}
  // The chat message was typed by the bot itself (its cards mention no one).
  virtual bool IsBotInput(const std::string& /*message_id*/) const {
    return false;
  }
};

// The process-wide registry that serves every Manager without one of its own.
// The application installs it at start; none until then.
void SetDefaultMessageRegistry(std::shared_ptr<MessageRegistry> registry);
std::shared_ptr<MessageRegistry> DefaultMessageRegistry();

}  // namespace kivo::session
