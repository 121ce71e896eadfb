#pragma once
// Why a waiting card can or cannot go out yet, as the candidate that was
// composed for it says. The not-ready reasons choose the next step (a looser
// fallback, a retry, the running marker dropped) and name it in the log.

#include <string_view>

namespace kivo::cards {

enum class CandidateReason {
  kNone,                  // a fallback that found nothing: the earlier reason stands
  kReady,                 // the card can go out
  kWaitingForLarkChat,    // cards are held back until the session has a chat
  kDuplicateHash,         // the card already shows this text
  kWaitingForAgentHook,   // an agent's round ends with its turn-ended report
  kStaleVisibleSnapshot,  // the screen at hand predates the round
  kNeedsMoreSnapshot,     // the reply is not complete on the screen yet
  kEmptyContent,          // no reply could be picked
};

// The reason's name in log lines.
constexpr std::string_view CandidateReasonText(CandidateReason reason) {
  switch (reason) {
    case CandidateReason::kNone:
      return "";
    case CandidateReason::kReady:
      return "ready";
    case CandidateReason::kWaitingForLarkChat:
      return "waiting_for_lark_chat";
    case CandidateReason::kDuplicateHash:
      return "duplicate_hash";
    case CandidateReason::kWaitingForAgentHook:
      return "waiting_for_agent_hook";
    case CandidateReason::kStaleVisibleSnapshot:
      return "stale_visible_snapshot";
    case CandidateReason::kNeedsMoreSnapshot:
      return "needs_more_snapshot";
    case CandidateReason::kEmptyContent:
      return "empty_content";
  }
  return "";
}

}  // namespace kivo::cards
