#pragma once
// What the session itself set going in its agent and has not seen through
// yet: an agent start whose composer has not shown, a restart or switch of
// the agent, the launch lines a restart typed (and the output that still
// belongs to the agent before), text typed on the session's behalf, and the
// system prompt a launch left for the next request.
//
//   StartBegins ──> starting ──(ComposerSeenIdle)──> idle ──(RoundBegins)──> a round
//   BeginRestart ──> restart pending ──(EndRestart)──> none; a second restart is refused meanwhile
//   BeginControlInput ──> control input ──(CancelControlInput, AgentExited, RoundBegins)──> none
//
// The answers say what output and screens mean while any of this is under
// way: output that is no reply leaves the session's status alone, and a
// screen that may still show the old agent does not end a start.
//
// Locks: AgentLaunchState is guarded by the owning session's lock (its mu_);
// every method expects that lock held. LaunchLineCount is the one lock-free
// piece: the output reader reads it as each chunk comes off the terminal,
// before it takes the session lock. Neither takes a lock of its own or calls
// the session.

#include <atomic>
#include <cstdint>
#include <string>

namespace kivo::session {

// Counts the launch lines a restart began to type. The reader notes the count
// as each chunk comes off the terminal, so that output read before a line but
// reaching the session lock after it still counts as the old agent's.
class LaunchLineCount {
 public:
  // A restart is about to type its launch line.
  void Begin() { begun_.fetch_add(1); }
  uint64_t Begun() const { return begun_.load(); }

 private:
  std::atomic<uint64_t> begun_{0};
};

class AgentLaunchState {
 public:
  // ----- an agent's start -----
  // An agent starts (or starts again): its composer has not been seen yet.
  void StartBegins() { composerIdle_ = false; }
  // The starting agent's composer was seen idle: the start is done, and what
  // the composer prints until the next round is no reply.
  void ComposerSeenIdle() { composerIdle_ = true; }
  bool ComposerIdle() const { return composerIdle_; }

  // ----- a restart or switch of the agent -----
  // While one is under way another is refused.
  bool RestartPending() const { return restartPending_; }
  void BeginRestart() { restartPending_ = true; }
  // Over: the new agent was launched (and prompted), or the restart failed.
  void EndRestart() { restartPending_ = false; }
  // The restart's launch line was typed with historySize bytes of output so
  // far: a screen asked for before any output past them shows the old agent.
  void LaunchLineTyped(int64_t historySize) { outputFloor_ = historySize; }
  // A chunk came off the terminal when the count of launch lines stood at
  // launchesWhenRead and, handled now, brings the output to historySize. A
  // launch line begun in between: the chunk was the old agent's, and the
  // floor rises past it, whatever order the reader and the restart took the
  // lock in.
  void OutputRead(uint64_t launchesWhenRead, const LaunchLineCount& lines, int64_t historySize);

  // ----- text typed on the session's behalf -----
  // Its echo, and the agent's answer to it, is no round's reply.
  void BeginControlInput() { controlInput_ = true; }
  void CancelControlInput() { controlInput_ = false; }
  bool ControlInputActive() const { return controlInput_; }
  // The agent has left the terminal to the shell: nothing is being typed
  // into it any more.
  void AgentExited() { controlInput_ = false; }

  // ----- rounds -----
  // A new round: output is the agent's reply again.
  void RoundBegins();

  // ----- what output and screens mean -----
  // Output may make the session "running": no idle composer after a start,
  // no control input, no restart under way.
  bool OutputCountsAsRunning() const { return !composerIdle_ && !controlInput_ && !restartPending_; }
  // A screen asked for when the output had reached outputAsked bytes may
  // show the agent that is starting: no restart under way, no control input,
  // and output had followed the last launch line (renderers answer in the
  // order of the session's events, so a later request has it).
  bool ScreenMayShowStartingAgent(int64_t outputAsked) const;

  // ----- the system prompt a launch left -----
  // Each launch replaces the prompt an earlier one left pending (empty: none).
  void LaunchLeftPrompt(std::string prompt) { pendingPrompt_ = std::move(prompt); }
  // The prompt to put before the next request; it stays until that request
  // has been entered.
  const std::string& PendingPrompt() const { return pendingPrompt_; }
  // A request carrying used was entered: the prompt is cleared, unless a
  // launch has replaced it meanwhile.
  void PromptDelivered(const std::string& used);

 private:
  bool composerIdle_ = false;
  bool restartPending_ = false;
  int64_t outputFloor_ = 0;
  bool controlInput_ = false;
  std::string pendingPrompt_;
};

}  // namespace kivo::session
