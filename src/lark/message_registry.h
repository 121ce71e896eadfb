#pragma once
// The per-bot in-memory index from Feishu/Lark message ids (cards, inputs,
// replies, parents, roots) and chat ids to sessions, with the session notified
// or addressed last and, per input, whether a bot sent it. Nothing is stored:
// after a restart chats find their sessions through the stored chat binding.
//
// Nothing grows for the life of a session: a session holds each of its ids
// once however often a card is patched, and only its kIdsPerSession latest
// written ones (every chat message and reply card adds one, for as long as
// the session runs); its ids go with it, and the ids of messages that reached
// no session are dropped kUnownedKeep after they were last written. A reply
// to an id dropped this way still finds its session through the chat.

#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/message_registry.h"

namespace kivo::lark {

class LarkMessageRegistry : public session::MessageRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  // Long enough for any message still on its way to a session (a creation
  // with its presets) to be claimed by it first.
  static constexpr std::chrono::seconds kUnownedKeep{3600};
  // The ids a session keeps, by their last write: its cards and inputs of
  // the last several hundred rounds.
  static constexpr size_t kIdsPerSession = 1000;

  // now: the clock the ids of messages that reached no session age by.
  explicit LarkMessageRegistry(std::function<Clock::time_point()> now = {});

  // Nothing when either is empty; any sender type but exactly "user" is a bot.
  void RememberInput(const std::string& message_id, const std::string& sender_type);
  bool IsBotInput(const std::string& message_id) const override;
  // Maps every non-empty id to the session; a non-empty session becomes the latest.
  void Remember(const std::string& session_id, const std::vector<std::string>& message_ids = {}) override;
  void RememberChat(const std::string& chat_id, const std::string& session_id) override;
  std::pair<std::string, bool> LookupChat(const std::string& chat_id) const;
  // Removes the chat's entry when session_id is empty or is the mapped one.
  void ForgetChat(const std::string& chat_id, const std::string& session_id);
  // The session of the first mapped id, in the order given.
  std::pair<std::string, bool> Lookup(const std::vector<std::string>& message_ids) const;
  void RememberLatest(const std::string& session_id) override;
  std::string LatestNotifiedSessionID() const;
  // Drops every message, input and chat entry of a deleted session, so the
  // registry does not grow for the life of the process.
  void ForgetSession(const std::string& session_id) override;

  size_t MessageCountForTesting() const;
  // Every id the registry keeps anywhere, counted once per place it is kept.
  size_t EntryCountForTesting() const;

 private:
  // The id belongs to no session (now or any more): it ages from now.
  void markUnownedLocked(const std::string& id, Clock::time_point now);
  // Drops the unowned ids written kUnownedKeep before now.
  void purgeUnownedLocked(Clock::time_point now);
  // Drops the order's entries of ids no longer unowned since that write.
  void compactUnownedLocked();
  void ownLocked(const std::string& id, const std::string& session_id);
  // Drops the id and what is kept of it with its session.
  void dropOwnedLocked(const std::string& id, const std::string& session_id);

  // A session's ids, the least recently written first.
  struct SessionIDs {
    std::list<std::string> order;
    std::map<std::string, std::list<std::string>::iterator> where;
  };

  const std::function<Clock::time_point()> now_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> messageToSession_;
  std::string latestSessionID_;
  std::map<std::string, std::string> chatToSession_;
  std::map<std::string, bool> botInputs_;
  std::map<std::string, SessionIDs> idsOfSession_;  // to forget ids and bot inputs with their session
  // Ids of no session, with the time of their last write, oldest first in unownedOrder_.
  std::map<std::string, Clock::time_point> unownedSince_;
  std::deque<std::pair<Clock::time_point, std::string>> unownedOrder_;
};

}  // namespace kivo::lark
