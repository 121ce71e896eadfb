/*
 * Pairs a map of card origins with a queue of their ids in insertion order: Keep fills both and
 * evicts from the front, while Find and NoteSent use only the map.
 */
#include "cards/card_origins.h"

#include <utility>

namespace kivo::cards {

const CardOrigin* CardOrigins::Find(std::string_view messageID) const {
  auto it = byID_.find(messageID);
  return it == byID_.end() ? nullptr : &it->second;
}

void CardOrigins::Keep(const std::string& messageID, CardOrigin origin) {
  if (messageID.empty()) return;
  const bool added = byID_.insert_or_assign(messageID, std::move(origin)).second;
  // A known id gets its new origin but keeps its place in line; a second queue entry would evict
  // it early.
  if (!added) return;
  order_.push_back(messageID);
  while (order_.size() > kCardOriginsKept) {
    byID_.erase(order_.front());
    order_.pop_front();
  }
}

void CardOrigins::NoteSent(std::string_view messageID, bool completed, bool tipSent) {
  auto it = byID_.find(messageID);
  if (it == byID_.end()) return;
  it->second.Completed = it->second.Completed || completed;
  it->second.CompletionTipSent = it->second.CompletionTipSent || tipSent;
}

}  // namespace kivo::cards
