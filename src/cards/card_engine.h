#pragma once
// What the runtime asks of the card engine: picking a round's reply out of the
// screen, choosing the waiting delay, and the timing of card sending.
// ScreenCardEngine implements it; a Manager without one sends no cards and
// selects nothing: a hook's text is taken trimmed, a round's reply is empty,
// and the raw reply is the visible screen trimmed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/session_mode.h"
#include "screen/anchor_policy.h"

namespace kivo::cards {

// What a reply is picked from: the screen now, the screen the round started
// from, the round's output and the inputs that opened the round and its card.
struct RoundScreen {
  std::string_view visible;
  std::string_view base;
  std::string_view roundOutput;
  std::string_view lastInput;
  std::string_view windowInput;
  screen::NotifyTextAnchorPolicy anchor;
  // The session's own token: a text that shows it never leaves for a chat.
  std::string_view sessionToken;
};

// The pauses and delays of card sending. Tests shorten them or record the
// pauses instead of sleeping; the defaults are the service's own.
struct CardTiming {
  using Duration = std::chrono::nanoseconds;
  Duration settlePause = std::chrono::milliseconds(100);      // before a waiting run reads the session
  Duration freshSnapshotBudget = std::chrono::milliseconds(1200);
  // A card the platform refused is handed over again after each of these.
  std::vector<Duration> handOverPauses = {std::chrono::milliseconds(120), std::chrono::milliseconds(240)};
  Duration notReadyRetry = std::chrono::seconds(1);           // a screen or a chat not ready yet
  Duration slowRetry = std::chrono::seconds(30);              // the same, once it took long
  Duration slowRetryAfter = std::chrono::minutes(5);
  // A reply card the notifier could not send is tried again after each of these.
  std::vector<Duration> resendDelays = {std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::minutes(2)};
  // How a pause is taken; empty: the thread sleeps.
  std::function<void(Duration)> pause;
};

class CardEngine {
 public:
  virtual ~CardEngine() = default;

  virtual const CardTiming& Timing() const {
    static const CardTiming defaults;
    return defaults;
  }

  // ----- reply selection -----
  // Called with the session lock held: pure, never blocking, never calling
  // back into the session or the Manager.

  // The round's reply body as a card shows it; empty when none is found.
  virtual std::string PickNotifyContent(const RoundScreen& round) = 0;
  // The round's body trimmed; when blank, the whole visible screen trimmed.
  virtual std::string PickRawNotifyContent(const RoundScreen& round) = 0;
  // The agent hook's last message as a card shows it; empty when nothing remains.
  virtual std::string PickHookAssistantContent(std::string_view message) = 0;
  // Removes what the agent's own screen adds around a reply (the kind trimmed by the engine).
  virtual std::string CleanNotifyContentForAgent(std::string_view text, SessionMode mode,
                                                 std::string_view agentKind) = 0;
  // Whether the silence timer must use the conservative delay.
  virtual bool NeedsConservativeDelay(const RoundScreen& round) = 0;
  // The body the card would show, for menu detection in it.
  virtual std::string SelectNotifyBody(const RoundScreen& round) = 0;
  // The reply is not complete on the screen yet: wait for another snapshot.
  virtual bool NeedsMoreSnapshot(const RoundScreen&) { return false; }
  // The screen's last rows shaped for a card, when no reply could be picked;
  // a tail that shows the session's token (the second argument) is withheld,
  // unless what follows the last echo of the round's input (the third) shows
  // none: a new shell's screen still holds the line that set it up.
  virtual std::string PickFallbackTailContent(std::string_view, std::string_view, std::string_view) { return ""; }
  // A refresh on request: the text from the newest echo of the last input
  // on, the footer dropped; empty when the screen shows no such echo.
  virtual std::string PickManualRefreshNotifyContent(const RoundScreen&) { return ""; }
  // The screen's last rows for a refresh on request (the footer dropped).
  virtual std::string PickManualRefreshFallbackTailContent(std::string_view, std::string_view) { return ""; }
  // A starting agent's screen as its start-up card shows it.
  virtual std::string PickStartupFallbackContent(std::string_view, std::string_view) { return ""; }
  // The rows that carry content, joined, white space collapsed.
  virtual std::string NormalizedForRegression(std::string_view text) { return std::string(text); }
  // The card keeps previous when candidate is a clearly shorter version of it.
  virtual bool ShouldPreservePrevious(std::string_view, std::string_view) { return false; }
};

}  // namespace kivo::cards
