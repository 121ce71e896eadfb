#pragma once
// The cards of one session that a newer card replaced: each takes no further
// patch and no card action. A session runs for long and freezes a card every
// round, so only its latest kFrozenCardsKept are kept, the earliest frozen
// going first; the notifier keeps a forgotten one as a replaced card, and it
// is still refused while a newer card is current.
//
// Guarded by the owning session's lock (its mu_); it takes no lock of its
// own, calls nothing of the session and sends nothing.

#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <string_view>

namespace kivo::cards {

inline constexpr size_t kFrozenCardsKept = 1000;

class FrozenCards {
 public:
  // Card messageID (trimmed; a blank one is no card) is frozen. Freezing it
  // again keeps its place in the order.
  void Freeze(std::string_view messageID);
  // Whether messageID (trimmed) names a card kept as frozen.
  bool Frozen(std::string_view messageID) const;
  size_t Size() const { return ids_.size(); }

 private:
  std::set<std::string, std::less<>> ids_;
  std::deque<std::string> order_;  // the same ids, the earliest frozen first
};

}  // namespace kivo::cards
