#pragma once
// Where a session stands with its start-up card: an agent being started gets
// one card of its own, and start presets typed after it hold waiting cards
// back until one final card.
//
//   kNone ──(an agent is launched)──> kAgentStarting
//   kAgentStarting ──(composer ready, or the start failed)──> kNone
//   any ──(start presets begin)──> kPresetsTyping ──(presets typed)──> kPresetsSettling
//   kPresetsSettling ──(2 s without output)──> kPresetsFinal ──(its waiting card)──> kNone
//   a submitted round ends a presets phase (kNone); kAgentStarting stays.

namespace kivo::cards {

// The values are the numbers the log lines show.
enum class StartupCardPhase {
  kNone = 0,             // waiting cards go out as usual
  kPresetsTyping = 1,    // start presets are being typed: waiting cards are held back
  kPresetsSettling = 2,  // presets typed: the final card follows once the output rests
  kPresetsFinal = 3,     // the final check runs: its waiting card goes out, then kNone
  kAgentStarting = 4,    // an agent is starting: its start-up card is due
};

// Presets are being typed or settling: a waiting card now is not the final one.
inline bool StartupPresetsPending(StartupCardPhase phase) {
  return phase == StartupCardPhase::kPresetsTyping || phase == StartupCardPhase::kPresetsSettling;
}

}  // namespace kivo::cards
