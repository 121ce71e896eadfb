#pragma once
// The pacing of an agent's start: the start-up composer probe and the agent
// restart. The owner cannot configure it; tests shrink it so that they never
// wait seconds.

#include <chrono>

namespace kivo::session {

struct AgentStartTiming {
  // How often the screen is looked at while an agent starts.
  std::chrono::nanoseconds composerProbeInterval = std::chrono::seconds(1);
  // What one look may wait for a renderer's answer.
  std::chrono::nanoseconds composerProbeSnapshot = std::chrono::milliseconds(1200);
  // How long a restart waits for the new agent's composer before it types the
  // follow-up prompt; a menu on screen does not use it up.
  std::chrono::nanoseconds restartComposerWait = std::chrono::seconds(30);
  // The whole wait, menus included, never runs longer than this: a question
  // that nobody answers must not keep the restart pending for ever.
  std::chrono::nanoseconds restartComposerLimit = std::chrono::minutes(5);
  std::chrono::nanoseconds restartComposerPoll = std::chrono::milliseconds(250);
  std::chrono::nanoseconds restartSnapshotBudget = std::chrono::milliseconds(1200);
  // The upper bound on stopping the old agent; past it the restart is given up.
  std::chrono::nanoseconds foregroundStopDeadline = std::chrono::seconds(6);
};

}  // namespace kivo::session
