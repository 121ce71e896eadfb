#pragma once
// The rounds of one session that a newer round overtook before their answer
// reached a card: input typed while the agent was still answering the round
// before. An agent that reports its turns answers its inputs in the order
// they were typed, so the next turn it reports belongs to the earliest round
// kept here, not to the round that is current now. A round that came from a
// chat keeps what its answer needs: the message it answers, whom it
// mentions, its card when one was known. A round typed elsewhere is kept only
// for its place in the order. A new agent (a start or a restart) answers none
// of them: they are dropped. At most kOvertakenRoundsKept are kept, the
// earliest going first.
//
// Guarded by the owning session's lock (its mu_); it takes no lock of its
// own, calls nothing of the session and sends nothing.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace kivo::cards {

inline constexpr size_t kOvertakenRoundsKept = 100;

struct OvertakenRound {
  std::string inputMessageID{};  // the chat message it answers; blank: typed elsewhere
  std::string mentionOpenID{};
  std::string messageID{};  // its card; blank when none was known
};

class OvertakenRounds {
 public:
  void Overtaken(OvertakenRound round);
  // The round the agent's next reported turn answers; nullopt when every
  // round before the current one has had its answer.
  std::optional<OvertakenRound> TakeEarliest();
  bool Empty() const { return rounds_.empty(); }
  size_t Size() const { return rounds_.size(); }
  void Clear() { rounds_.clear(); }

 private:
  std::deque<OvertakenRound> rounds_;
};

}  // namespace kivo::cards
