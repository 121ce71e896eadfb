#pragma once
// A session's card state brought to a given current card the way a session
// brings it there: a waiting card written at a patch version, as the chat
// took it. The card tests start from these states.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "cards/session_cards.h"

namespace kivo::cards::testing {

struct CardState {
  std::string id{};  // the card the chat answered with; blank: the current one stays
  std::string content{};
  std::string hash{};  // of what the card shows
  bool running = false;
  int64_t updateNo = 0;      // above 0: the chat took the write as this update
  int64_t patchVersion = 0;  // the write's version; earlier writes went before it
};

// The write of state went out and was taken: the current card is what it
// wrote, at its patch version (or the next one, when that is later).
inline void WriteCard(SessionCards& cards, const CardState& state) {
  int64_t version = cards.current.TakePatchVersion();
  while (version < state.patchVersion) version = cards.current.TakePatchVersion();
  const CardWrite write{.patchVersion = version,
                        .messageID = state.id,
                        .content = state.content,
                        .hash = state.hash,
                        .running = state.running,
                        .updated = state.updateNo > 0,
                        .updateNo = state.updateNo};
  EXPECT_TRUE(cards.WaitingCardSent(write, true, true)) << "the latest write of a waiting round is taken";
}

}  // namespace kivo::cards::testing
