#pragma once
// The start-up card of one session and the phase it belongs to: an agent that
// is starting gets one card of its own ("starting", then done or failed), and
// start presets typed after it hold waiting cards back until one final card
// (StartupCardPhase shows the phases and what moves between them).
//
// The card goes through: none → being created (one send at a time, a second
// start asks for the card under way) → created (its id, content and hash) →
// completed or failed (its text patched in, the update number moved on when
// the chat took the update). A start that fails before its card exists keeps
// its text here until the card's send is over.
//
// One timer belongs to the start: the probe for the starting agent's composer
// while an agent starts, the settle pause of start presets after that; the
// session arms it and hands the handle over.
//
// Locks: guarded by the owning session's lock (its mu_). It takes no lock of
// its own, calls nothing of the session and sends nothing: the session hands
// over what it knows, does the send or arms the timer the answer asks for, and
// hands the outcome back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cards/startup_card_phase.h"
#include "common/timer.h"

namespace kivo::cards {

class StartupCard {
 public:
  // ----- queries -----
  StartupCardPhase Phase() const { return phase_; }
  bool AgentStarting() const { return phase_ == StartupCardPhase::kAgentStarting; }
  // Presets are being typed or settling: a waiting card now is not the final one.
  bool PresetsPending() const { return StartupPresetsPending(phase_); }
  bool PresetsSettling() const { return phase_ == StartupCardPhase::kPresetsSettling; }
  const std::string& MessageID() const { return messageID_; }
  bool HasCard() const { return !messageID_.empty(); }
  const std::string& Content() const { return content_; }
  const std::string& Hash() const { return hash_; }
  int64_t UpdateNo() const { return updateNo_; }
  // The update number the card's next patch carries.
  int64_t NextUpdateNo() const { return updateNo_ + 1; }
  const std::string& MentionOpenID() const { return mentionOpenID_; }
  bool Creating() const { return creating_; }
  // Whether id (trimmed by the caller) names the card of the agent starting
  // now; an earlier start's card is not it, nor is this one once the start is
  // over.
  bool Active(std::string_view id) const;

  // ----- the phase -----
  // The phase a session begins in: an agent launched (or resumed) with it is
  // starting.
  void StartIn(StartupCardPhase phase) { phase_ = phase; }
  // An agent is being started: the card starts afresh with the user it
  // mentions. A pending settle pause of presets is dropped (the composer probe
  // takes the timer); a probe of a start already under way keeps running.
  void BeginAgentStart(std::string_view mentionOpenID);
  // The agent's start is over (its composer shows, or it failed, or no agent
  // will start): waiting cards go out as usual. Presets phases stay.
  void EndAgentStart();
  // A submitted round ends a presets phase; an agent's start goes on.
  void RoundSubmitted();
  // Start presets begin to be typed: waiting cards are held back.
  void BeginPresets() { phase_ = StartupCardPhase::kPresetsTyping; }
  // The presets are typed: true when the settle pause is to be armed now
  // (only from typing; a later call while settling changes nothing).
  bool PresetsTyped();
  // The settle pause ran out. Only a session still open (not closed, its
  // shell live) and settling moves on to the final check; true when that
  // check is to run now, with the session waiting.
  bool SettleFired(bool sessionOpen, bool waiting);
  // The final check's waiting card goes out: the presets phase is over.
  void FinalCardGoesOut();

  // ----- the card -----
  enum class Create {
    kNone,      // no card now: the session cannot send one, or no agent is starting
    kExisting,  // the card exists or is being created: messageID (empty while created)
    kSend,      // send the card, mentioning mentionOpenID; Created follows
  };
  struct CreateDecision {
    Create action = Create::kNone;
    std::string messageID;
    std::string mentionOpenID;
  };
  // Whether the card may be created now. canSend: the session is open, its
  // waiting cards enabled, and a chat is there where one is required. A
  // mention given (trimmed) replaces the one the start began with. kSend
  // marks the card as being created.
  CreateDecision MayCreate(bool canSend, std::string_view mentionOpenID);
  // The card's send is over: messageID is the card the chat made, empty when
  // the send failed or made none.
  void Created(const std::string& messageID, const std::string& content);
  // The user that operates the card (trimmed; an empty one changes nothing)
  // is the one its later updates mention.
  void MentionBy(std::string_view operatorOpenID);
  // What a patch of the card that completes it carries.
  struct Completion {
    std::string messageID;
    std::string mentionOpenID;
    int64_t updateNo = 0;
  };
  // The completion due, or none while no card was made.
  std::optional<Completion> CompletionDue() const;
  // A patch of the card went out with text; updated: the chat took it as an
  // update numbered updateNo.
  void Completed(const std::string& text, bool updated, int64_t updateNo);
  // A waiting card of the starting agent went out in the card's place:
  // messageID (empty: the card it patched stays), its content and hash.
  void FallbackSent(const std::string& messageID, const std::string& content, const std::string& hash, bool updated,
                    int64_t updateNo);

  // ----- a start that failed before its card went out -----
  // The card ends with text (trimmed; empty: the generic failure) once it exists.
  void NoteFailure(std::string_view text);
  // The failure text due now: none noted, or the card still being created.
  std::optional<std::string> TakeFailure();

  // ----- the start's timer -----
  bool TimerArmed() const { return static_cast<bool>(timer_); }
  // The timer the session armed; one still pending is stopped first.
  void ArmTimer(Timer timer);
  // Stops a pending run and drops the handle.
  void StopTimer();
  // The timer ran: its handle is dropped so a new one may be armed.
  void TimerRan() { timer_ = Timer(); }

 private:
  StartupCardPhase phase_ = StartupCardPhase::kNone;
  std::string messageID_;
  std::string content_;
  std::string hash_;
  int64_t updateNo_ = 0;
  std::string mentionOpenID_;
  bool creating_ = false;
  std::string failureText_;
  Timer timer_;
};

}  // namespace kivo::cards
