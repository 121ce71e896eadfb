/*
 * Remembers which session a message or chat belongs to, and which inputs came from a sender other
 * than a user. Ids owned by a session sit in that session's list, least recently remembered first,
 * up to kIdsPerSession; ids without a session wait in a queue ordered by write and expire after
 * kUnownedKeep. No timer runs: RememberInput and Remember purge expired ids before they write. All
 * state is guarded by mu_, shared for reading and exclusive for changes, and the Locked helpers
 * expect the exclusive lock to be held.
 */
#include "lark/message_registry.h"

#include <mutex>

namespace kivo::lark {

LarkMessageRegistry::LarkMessageRegistry(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); }) {}

void LarkMessageRegistry::RememberInput(const std::string& message_id, const std::string& sender_type) {
  if (message_id.empty() || sender_type.empty()) return;
  const auto now = now_();
  std::unique_lock lk(mu_);
  purgeUnownedLocked(now);
  botInputs_[message_id] = sender_type != "user";
  auto it = messageToSession_.find(message_id);
  // An id its session already owns is bounded by that session's cap and must not expire by age as
  // well.
  if (it == messageToSession_.end() || it->second.empty()) markUnownedLocked(message_id, now);
}

bool LarkMessageRegistry::IsBotInput(const std::string& message_id) const {
  std::shared_lock lk(mu_);
  auto it = botInputs_.find(message_id);
  return it != botInputs_.end() && it->second;
}

void LarkMessageRegistry::Remember(const std::string& session_id, const std::vector<std::string>& message_ids) {
  const auto now = now_();
  std::unique_lock lk(mu_);
  purgeUnownedLocked(now);
  for (const auto& id : message_ids) {
    if (id.empty()) continue;
    // The empty string is stored on purpose: Lookup then reports the id as found but without a
    // session, unlike an id never seen.
    if (session_id.empty()) {
      ownLocked(id, "");
      messageToSession_[id] = "";
      markUnownedLocked(id, now);
    } else {
      ownLocked(id, session_id);
      messageToSession_[id] = session_id;
    }
  }
  if (!session_id.empty()) latestSessionID_ = session_id;
}

// Has to run before messageToSession_ is overwritten, because it finds the previous owner there.
void LarkMessageRegistry::ownLocked(const std::string& id, const std::string& session_id) {
  // An id moves to its new session whole: the one it leaves keeps no copy.
  if (auto prev = messageToSession_.find(id); prev != messageToSession_.end() && !prev->second.empty() &&
                                              prev->second != session_id) {
    if (auto ids = idsOfSession_.find(prev->second); ids != idsOfSession_.end()) {
      if (auto w = ids->second.where.find(id); w != ids->second.where.end()) {
        ids->second.order.erase(w->second);
        ids->second.where.erase(w);
      }
      if (ids->second.where.empty()) idsOfSession_.erase(ids);
    }
  }
  if (session_id.empty()) return;
  SessionIDs& mine = idsOfSession_[session_id];
  if (auto w = mine.where.find(id); w != mine.where.end()) {
    // Splicing keeps the iterator stored in where valid. Were the cap 3 and the order a, b, c,
    // remembering a again gives b, c, a, and a new d then pushes out b.
    mine.order.splice(mine.order.end(), mine.order, w->second);
  } else {
    mine.where.emplace(id, mine.order.insert(mine.order.end(), id));
  }
  if (unownedSince_.erase(id) > 0) compactUnownedLocked();
  while (mine.order.size() > kIdsPerSession) dropOwnedLocked(mine.order.front(), session_id);
}

// An emptied session entry is left in place, because ownLocked still holds a reference to it while
// it loops over this call.
void LarkMessageRegistry::dropOwnedLocked(const std::string& id, const std::string& session_id) {
  const std::string dropped = id;  // id may live in the list node erased below
  if (auto m = messageToSession_.find(dropped); m != messageToSession_.end() && m->second == session_id) {
    messageToSession_.erase(m);
  }
  botInputs_.erase(dropped);
  auto ids = idsOfSession_.find(session_id);
  if (ids == idsOfSession_.end()) return;
  if (auto w = ids->second.where.find(dropped); w != ids->second.where.end()) {
    ids->second.order.erase(w->second);
    ids->second.where.erase(w);
  }
}

// Writing an id again appends a second entry; the older one no longer matches the stamp in
// unownedSince_ and is skipped later.
void LarkMessageRegistry::markUnownedLocked(const std::string& id, Clock::time_point now) {
  unownedSince_[id] = now;
  unownedOrder_.emplace_back(now, id);
}

// The slack keeps rebuilds rare: with 10 live ids, 84 entries are left alone and 85 are compacted.
// Order is preserved, since the purge stops at the first entry that is still young.
void LarkMessageRegistry::compactUnownedLocked() {
  // Every chat message is written unowned first and claimed by its session
  // right after: without this its stale entry would wait kUnownedKeep.
  if (unownedOrder_.size() <= 2 * unownedSince_.size() + 64) return;
  std::deque<std::pair<Clock::time_point, std::string>> live;
  for (auto& entry : unownedOrder_) {
    auto it = unownedSince_.find(entry.second);
    if (it != unownedSince_.end() && it->second == entry.first) live.push_back(std::move(entry));
  }
  unownedOrder_.swap(live);
}

void LarkMessageRegistry::purgeUnownedLocked(Clock::time_point now) {
  while (!unownedOrder_.empty() && now - unownedOrder_.front().first >= kUnownedKeep) {
    auto [written, id] = std::move(unownedOrder_.front());
    unownedOrder_.pop_front();
    // A later write of the id (or its session claiming it) left this one stale.
    auto it = unownedSince_.find(id);
    // An id written at 0 and again at 5 survives the entry from 0 and goes with the one from 5.
    if (it == unownedSince_.end() || it->second != written) continue;
    unownedSince_.erase(it);
    if (auto m = messageToSession_.find(id); m != messageToSession_.end() && m->second.empty()) {
      messageToSession_.erase(m);
    }
    botInputs_.erase(id);
  }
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

// With a session given, the chat is forgotten only while it still points there, so a late call for
// an old session leaves a newer route intact. An empty session forgets the chat whatever it points
// to.
void LarkMessageRegistry::ForgetChat(const std::string& chat_id, const std::string& session_id) {
  if (chat_id.empty()) return;
  std::unique_lock lk(mu_);
  auto it = chatToSession_.find(chat_id);
  if (it == chatToSession_.end()) return;
  if (session_id.empty() || session_id == it->second) chatToSession_.erase(it);
}

// The first known id wins, so callers should pass the ids in order of preference.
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

// Chats and the latest session are cleared along with the ids, so that no lookup leads back to the
// forgotten session.
void LarkMessageRegistry::ForgetSession(const std::string& session_id) {
  if (session_id.empty()) return;
  std::unique_lock lk(mu_);
  if (auto it = idsOfSession_.find(session_id); it != idsOfSession_.end()) {
    for (const auto& id : it->second.order) {
      auto m = messageToSession_.find(id);
      if (m != messageToSession_.end() && m->second == session_id) messageToSession_.erase(m);
      botInputs_.erase(id);
    }
    idsOfSession_.erase(it);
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

// Counts index copies and stale queue entries too, so growth that the message count alone would
// hide shows up.
size_t LarkMessageRegistry::EntryCountForTesting() const {
  std::shared_lock lk(mu_);
  size_t n = messageToSession_.size() + botInputs_.size() + chatToSession_.size() + unownedSince_.size() +
             unownedOrder_.size();
  for (const auto& [sid, ids] : idsOfSession_) n += ids.order.size() + ids.where.size();
  return n;
}

}  // namespace kivo::lark
