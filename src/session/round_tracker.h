#pragma once
// The round of one session: the screen it started from, the output printed
// since (its reply is cut from it), the silence timer that turns a quiet
// session "waiting", the version counters that make older
// timer runs and card work stale, the window in which chat input queues, and
// the card engine's last waiting-delay choice.
//
// Locks: every member is guarded by the owning session's lock (its mu_), and
// every method expects that lock held, the silence timer's callback included
// once it runs its check. Nothing here takes a lock of its own or calls the
// session; the status itself stays in the session's record, whose one
// transition asks RaiseVersions which counters it raises.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/timefmt.h"
#include "common/timer.h"
#include "session/byte_tail.h"

namespace kivo::session {

class EventQueue;

// The output a round keeps, its latest bytes: a reply longer than this is
// cut from its end.
inline constexpr size_t kRoundReplyBytes = 64 << 10;

// Which version counters a status change raises: the state version disarms a
// silence timer armed before it, the notify version makes older card work stale.
enum class StatusVersions { kNone, kNotify, kStateAndNotify };

// The screen a round started from: the visible snapshot when its input was
// submitted, against which the round's reply is later cut out.
struct RoundStart {
  std::string screen;
  std::string source;                     // the snapshot's source string
  std::shared_ptr<EventQueue> responder;  // the viewer that rendered it
  uint16_t cols = 0;
  int64_t version = 0;  // the snapshot's version
};

// What the waiting delay was chosen from besides the round itself. The views
// must stay valid for the call only.
struct DelayReading {
  int64_t visibleVersion = 0;
  size_t baseSize = 0;  // the size of the screen the reply is cut against
  std::string_view lastInput;
  std::string_view windowInput;
};

class RoundTracker {
 public:
  // ----- the round's start -----
  // A submitted input opens a round from start, with no output yet; no
  // baseline renderer owns it yet.
  void Open(RoundStart start);
  // The round is given up (an agent restart): none counts as started and no
  // renderer owns it. The start's screen, source, columns and version stay
  // readable, as what the next reports and checks compare against, until the
  // next round opens.
  void Abandon();
  bool Started() const { return started_; }
  const RoundStart& Start() const { return start_; }

  // ----- the round's output -----
  // Output of the agent since the round opened (text the session typed on its
  // own behalf is left out by the caller).
  void AppendOutput(std::string_view data) { output_.Append(data); }
  std::string Output() const { return output_.Str(); }

  // ----- the input baseline -----
  // A renderer answered a baseline request before the round's input: it holds
  // the round until the round opens.
  void NoteInputBaseline(std::shared_ptr<EventQueue> responder, bool headless);
  bool InputBaselineHeadless() const { return baselineHeadless_; }

  // ----- version counters -----
  int64_t StateVersion() const { return stateVersion_; }
  int64_t NotifyVersion() const { return notifyVersion_; }
  // Whether work begun at notifyVersion still describes the session.
  bool NotifyCurrent(int64_t notifyVersion) const { return notifyVersion == notifyVersion_; }
  // Whether the state is the one at stateVersion (a timer armed then still counts).
  bool StateUnchangedSince(int64_t stateVersion) const { return stateVersion == stateVersion_; }
  // Raises the counters which names; the notify version after it.
  int64_t RaiseVersions(StatusVersions which);

  // ----- the silence timer -----
  // Arms the timer to run fire after delay and notes the state version it is
  // armed in. A timer already armed is put off instead: its callback stays,
  // and only the noted state changes.
  void ArmSilence(std::chrono::nanoseconds delay, std::function<void()> fire);
  void StopSilence();
  // For the timer's run, once it holds the session lock: the state version the
  // timer was armed in, or nullopt when it was armed again since it fired (the
  // later run is the one that counts).
  std::optional<int64_t> SilenceFired() const;

  // ----- the chat input queue window -----
  // Chat input waits in the chat's queue while a round runs before until (the
  // zero time: never).
  void QueueInputUntil(TimePoint until) { inputQueueUntil_ = until; }
  bool InputQueuedAt(TimePoint now) const { return inputQueueUntil_ != TimePoint{} && now < inputQueueUntil_; }

  // ----- the waiting-delay choice -----
  // Every chunk of output re-arms the silence timer, while the screens the
  // choice reads change only with a snapshot or a round: reading a large
  // screen per chunk is wasted work under the session lock. (The round's
  // output, which only tells whether an anchor row was printed again, is read
  // anew at the next snapshot.)
  // The last choice (conservative or not) when it was made from the same
  // reading, round start and notify version; nullopt: choose anew.
  std::optional<bool> KnownDelayChoice(const DelayReading& reading) const;
  void NoteDelayChoice(const DelayReading& reading, bool conservative);

 private:
  RoundStart start_;
  bool started_ = false;
  ByteTail output_{kRoundReplyBytes};
  std::shared_ptr<EventQueue> baselineResponder_;
  bool baselineHeadless_ = false;

  int64_t stateVersion_ = 0;
  int64_t notifyVersion_ = 0;

  Timer silence_;               // output silence before "waiting"
  int64_t silenceArmedAt_ = 0;  // the state version the timer was armed in

  TimePoint inputQueueUntil_{};

  struct DelayChoice {
    bool set = false;
    int64_t visibleVersion = 0;
    int64_t roundVersion = 0;
    bool roundSet = false;
    int64_t notifyVersion = 0;
    size_t baseSize = 0;
    std::string lastInput;
    std::string windowInput;
    bool conservative = false;
  } delayChoice_;
};

}  // namespace kivo::session
