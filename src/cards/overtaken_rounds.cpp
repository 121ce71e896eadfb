/*
 * Queues rounds in the order they were overtaken: new ones join the back, while the size bound and
 * TakeEarliest both remove from the front.
 */
#include "cards/overtaken_rounds.h"

#include <utility>

namespace kivo::cards {

void OvertakenRounds::Overtaken(OvertakenRound round) {
  rounds_.push_back(std::move(round));
  while (rounds_.size() > kOvertakenRoundsKept) rounds_.pop_front();
}

std::optional<OvertakenRound> OvertakenRounds::TakeEarliest() {
  if (rounds_.empty()) return std::nullopt;
  OvertakenRound r = std::move(rounds_.front());
  rounds_.pop_front();
  return r;
}

}  // namespace kivo::cards
