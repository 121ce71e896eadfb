#pragma once
// The per-bot in-memory index from Feishu/Lark message ids (cards, inputs,
// replies, parents, roots) and chat ids to sessions, with the session notified
// or addressed last and, per input, whether a bot sent it. Nothing is stored:
// after a restart chats find their sessions through the stored chat binding.

#include <initializer_list>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/message_registry.h"

namespace kivo::lark {

class LarkMessageRegistry : public session::MessageRegistry {
 public:
  // Nothing when either is empty; any sender type but exactly "user" is a bot.
  void RememberInput(const std::string& message_id, const std::string& sender_type);
  bool IsBotInput(const std::string& message_id) const;
  // Maps every non-empty id to the session; a non-empty session becomes the latest.
  void Remember(const std::string& session_id, const std::vector<std::string>& message_ids = {});
  void RememberChat(const std::string& chat_id, const std::string& session_id) override;
  std::pair<std::string, bool> LookupChat(const std::string& chat_id) const;
  // Removes the chat's entry when session_id is empty or is the mapped one.
  void ForgetChat(const std::string& chat_id, const std::string& session_id);
  // The session of the first mapped id, in the order given.
  std::pair<std::string, bool> Lookup(const std::vector<std::string>& message_ids) const;
  void RememberLatest(const std::string& session_id);
  std::string LatestNotifiedSessionID() const;
  // Drops every message, input and chat entry of a deleted session, so the
  // registry does not grow for the life of the process.
  void ForgetSession(const std::string& session_id) override;

  size_t MessageCountForTesting() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> messageToSession_;
  std::string latestSessionID_;
  std::map<std::string, std::string> chatToSession_;
  std::map<std::string, bool> botInputs_;
  std::map<std::string, std::vector<std::string>> inputsOfSession_;  // to forget bot inputs with their session
};

}  // namespace kivo::lark
