#pragma once
// The folder-trust question an agent asks before it takes input, as the
// session answers it: the output is watched for the word "trust" (a short
// tail keeps a word split across two reads findable), a probe asks for a
// fresh screen once the output rests, and each menu on screen gets at most one
// arrow key and one Enter.
//
//   kNone ──(arrow typed)──> kSelected ──(Enter typed)──> kConfirmed
//   kNone ──(Enter typed)──> kConfirmed
//   any ──(the composer shows again, or a new agent starts)──> kNone
//
// Guarded by the owning session's lock; it takes no lock of its own, types
// nothing and asks for no screen: the session does what the answers say.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/timer.h"

namespace kivo::session {

enum class TrustAction {
  kNone,       // nothing typed for the menu on screen
  kSelected,   // the arrow to the trusting option was typed
  kConfirmed,  // Enter was typed: this menu gets nothing more
};

// The action as the log line names it: "", "select" or "confirm".
std::string_view TrustActionText(TrustAction action);

class WorkspaceTrustProbe {
 public:
  static constexpr size_t kTailBytes = 128;

  // Output seen: true when the probe is to be armed (again), because this
  // output, with the tail of the earlier one, mentions trust, or because a
  // probe is pending and the output has not rested yet.
  bool NoteOutput(std::string_view output);
  // The probe timer armed, in place of a pending one.
  void Arm(Timer timer);
  // The probe fired and asks for its screen now.
  void Fired() { probe_ = Timer(); }
  void Stop() { probe_.Stop(); }

  // The screen shows a trust menu whose next keys are keys ("\r" confirms):
  // the action to take and record, or none when this menu has had it. The
  // action stays recorded even where typing it fails, so a menu read wrongly
  // is never driven further.
  std::optional<TrustAction> Answer(std::string_view keys);
  // The agent takes input again: the next trust question is a new menu.
  void MenuGone() { action_ = TrustAction::kNone; }
  TrustAction Action() const { return action_; }

 private:
  TrustAction action_ = TrustAction::kNone;
  std::string tail_;
  Timer probe_;
};

}  // namespace kivo::session
