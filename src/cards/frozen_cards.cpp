/*
 * Remembers card ids in a set for lookup and in a deque for age; Freeze changes both together so
 * they hold the same ids.
 */
#include "cards/frozen_cards.h"

#include <utility>

#include "common/strings.h"

namespace kivo::cards {

void FrozenCards::Freeze(std::string_view messageID) {
  std::string id = TrimUnicodeSpace(messageID);
  if (id.empty() || !ids_.insert(id).second) return;
  order_.push_back(std::move(id));
  while (order_.size() > kFrozenCardsKept) {
    // The set goes first, since the key is a reference to the deque's front.
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

bool FrozenCards::Frozen(std::string_view messageID) const {
  const std::string id = TrimUnicodeSpace(messageID);
  return !id.empty() && ids_.count(id) > 0;
}

}  // namespace kivo::cards
