#include "lark/message_registry.h"

#include <mutex>

namespace kivo::lark {

void LarkMessageRegistry::RememberInput(const std::string& message_id, const std::string& sender_type) {
  if (message_id.empty() || sender_type.empty()) return;
  std::unique_lock lk(mu_);
  botInputs_[message_id] = sender_type != "user";
}

bool LarkMessageRegistry::IsBotInput(const std::string& message_id) const {
  std::shared_lock lk(mu_);
  auto it = botInputs_.find(message_id);
  return it != botInputs_.end() && it->second;
}

void LarkMessageRegistry::Remember(const std::string& session_id, const std::vector<std::string>& message_ids) {
  std::unique_lock lk(mu_);
  for (const auto& id : message_ids) {
    if (id.empty()) continue;
    messageToSession_[id] = session_id;
    if (!session_id.empty()) inputsOfSession_[session_id].push_back(id);
  }
  if (!session_id.empty()) latestSessionID_ = session_id;
}

void LarkMessageRegistry::RememberChat(const std::string& chat_id, const std::string& session_id) {
  if (chat_id.empty() || session_id.empty()) return;
  std::unique_lock lk(mu_);
  chatToSession_[chat_id] = session_id;
  latestSessionID_ = session_id;
}

std::pair<std::string, bool> LarkMessageRegistry::LookupChat(const std::string& chat_id) const {
  if (chat_id.empty()) return {"", false};
  std::shared_lock lk(mu_);
  auto it = chatToSession_.find(chat_id);
  if (it == chatToSession_.end()) return {"", false};
  return {it->second, true};
}

void LarkMessageRegistry::ForgetChat(const std::string& chat_id, const std::string& session_id) {
  if (chat_id.empty()) return;
  std::unique_lock lk(mu_);
  auto it = chatToSession_.find(chat_id);
  if (it == chatToSession_.end()) return;
  if (session_id.empty() || session_id == it->second) chatToSession_.erase(it);
}

std::pair<std::string, bool> LarkMessageRegistry::Lookup(const std::vector<std::string>& message_ids) const {
  std::shared_lock lk(mu_);
  for (const auto& id : message_ids) {
    if (id.empty()) continue;
    auto it = messageToSession_.find(id);
    if (it != messageToSession_.end()) return {it->second, true};
  }
  return {"", false};
}

void LarkMessageRegistry::RememberLatest(const std::string& session_id) {
  std::unique_lock lk(mu_);
  latestSessionID_ = session_id;
}

std::string LarkMessageRegistry::LatestNotifiedSessionID() const {
  std::shared_lock lk(mu_);
  return latestSessionID_;
}

void LarkMessageRegistry::ForgetSession(const std::string& session_id) {
  if (session_id.empty()) return;
  std::unique_lock lk(mu_);
  if (auto it = inputsOfSession_.find(session_id); it != inputsOfSession_.end()) {
    for (const auto& id : it->second) {
      auto m = messageToSession_.find(id);
      if (m != messageToSession_.end() && m->second == session_id) messageToSession_.erase(m);
      botInputs_.erase(id);
    }
    inputsOfSession_.erase(it);
  }
  for (auto it = chatToSession_.begin(); it != chatToSession_.end();) {
    it = it->second == session_id ? chatToSession_.erase(it) : std::next(it);
  }
  if (latestSessionID_ == session_id) latestSessionID_.clear();
}

size_t LarkMessageRegistry::MessageCountForTesting() const {
  std::shared_lock lk(mu_);
  return messageToSession_.size();
}

}  // namespace kivo::lark
