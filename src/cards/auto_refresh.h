#pragma once
// Auto refresh of one session's card: a switch the card's button turns on and
// off, the card it patches, and the loop that patches it every interval while
// the session runs.
//
// States: off (no card, no loop); on and bound to a card; on and unbound (the
// bound card was frozen or a new round's card is not sent yet: the loop ticks
// without patching until the next card is bound). Switching on starts a new
// loop with a stop signal of its own; switching off, the session ending or a
// newer loop closes that signal. A replaced loop is detached (its signal is
// closed, it ends at once); the last one is joined when this goes.
//
// Locks: guarded by the owning session's lock. Takes no lock of its own (the
// stop signal has its own, as a loop waits on it without the session's),
// calls nothing of the session and sends nothing: its methods return what the
// session should do.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/one_shot_signal.h"

namespace kivo::cards {

// The pause between two refreshes: the configured interval, or a fallback of
// 5 s when none is set.
std::chrono::nanoseconds AutoRefreshDelay(std::chrono::nanoseconds interval);

class AutoRefresh {
 public:
  AutoRefresh() = default;
  AutoRefresh(AutoRefresh&&) = default;
  // Replacing a live loop would join it under the session's lock.
  AutoRefresh& operator=(AutoRefresh&&) = delete;
  // Closes the loop's signal and waits for the loop, unless this runs on the
  // loop's own thread (it dropped the session's last reference): then the
  // loop is left to end by itself.
  ~AutoRefresh();

  bool Enabled() const { return enabled_; }
  // The card the loop patches; empty while unbound.
  const std::string& MessageID() const { return messageID_; }
  // A loop runs: its signal is set and not closed by a stop.
  bool Looping() const { return stop_ != nullptr; }

  // The button was pressed for the card asked (blank: the current card).
  // notifying: the session is live and sends cards. On success, enabled says
  // whether the switch is now on; loop is the stop signal of the loop the
  // session must start (then handed over with StartLoop), null when off.
  struct Toggled {
    bool enabled = false;
    std::shared_ptr<OneShotSignal> loop;
  };
  Result<Toggled> Toggle(bool notifying, std::string_view asked, std::string_view current,
                         const std::function<bool(std::string_view)>& frozen);
  // The thread of the loop Toggle asked for. A loop it replaces has its
  // signal closed already and is detached: it holds the session only weakly.
  void StartLoop(std::jthread loop);

  // A card of the round was sent or patched: while the switch is on, the
  // loop follows it (a blank id binds nothing).
  void Bind(const std::string& messageID);
  // The round's next card is on its way: nothing is patched until it is bound.
  void Clear() { messageID_.clear(); }
  // Card messageID was frozen: if it is the bound one, the switch stays on
  // and waits for the round's next card.
  void Unbind(std::string_view messageID);
  // Switched off: the loop's signal closed, no card bound.
  void Stop();

  // One tick of the loop whose signal is stop. ended: the session was closed
  // or its shell ended (the switch goes off); running: a round runs.
  struct Tick {
    enum class Kind {
      kQuit,     // the loop ends
      kIdle,     // nothing to patch now; wait for the next interval
      kRefresh,  // patch messageID
    };
    Kind kind = Kind::kQuit;
    std::string messageID;
  };
  Tick OnTick(const std::shared_ptr<OneShotSignal>& stop, bool ended, bool running);

  // A refresh on request of card asked (blank: the bound card) is followed by
  // one auto refresh an interval later: the card to refresh then, if any.
  std::optional<std::string> OnceAfterManual(std::string_view asked) const;
  // When that interval has gone by: whether card messageID is still the one
  // auto refresh follows (ended as for OnTick).
  bool OnceStillDue(std::string_view messageID, bool ended) const;

 private:
  void closeLoop();

  bool enabled_ = false;
  std::string messageID_;
  std::shared_ptr<OneShotSignal> stop_;
  // The loop of stop_, or of a signal since closed. Last, so it is joined
  // before the rest goes.
  std::jthread thread_;
};

}  // namespace kivo::cards
