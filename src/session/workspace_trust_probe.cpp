/*
 * Turns raw output into a yes or no for probing, and a menu's proposed keys into at most one
 * recorded step each.
 */
#include "session/workspace_trust_probe.h"

#include "common/strings.h"

namespace kivo::session {

std::string_view TrustActionText(TrustAction action) {
  switch (action) {
    case TrustAction::kSelected:
      return "select";
    case TrustAction::kConfirmed:
      return "confirm";
    case TrustAction::kNone:
      break;
  }
  return "";
}

bool WorkspaceTrustProbe::NoteOutput(std::string_view output) {
  std::string text = tail_;
  text.append(output);
  // The search below covers the whole text, not this trimmed tail; one mention keeps matching
  // until newer output pushes it out.
  tail_ = text.size() > kTailBytes ? text.substr(text.size() - kTailBytes) : text;
  return probe_.Active() || ToLowerASCII(text).find("trust") != std::string::npos;
}

void WorkspaceTrustProbe::Arm(Timer timer) {
  probe_.Replace(std::move(timer));
}

std::optional<TrustAction> WorkspaceTrustProbe::Answer(std::string_view keys) {
  if (action_ == TrustAction::kConfirmed) return std::nullopt;
  // Exact match: an arrow sequence with "\r" appended would count as kSelected.
  const bool confirm = keys == "\r";
  if (!confirm && action_ == TrustAction::kSelected) return std::nullopt;
  action_ = confirm ? TrustAction::kConfirmed : TrustAction::kSelected;
  return action_;
}

}  // namespace kivo::session
