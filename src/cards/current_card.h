#pragma once
// The round's current card of one session: the card the round's writes go
// to (its id, its text, the hash of what it shows, the screen it was read
// from, whether it shows running, the update number the chat took last),
// whom the round's cards answer and mention, the input that opened the
// card's window, and the patch version every write of the card takes.
//
//   no card ──(a running card is queued)──► none yet, counted as running
//   no card ──(a running or a waiting card is sent, the chat names it)──► a card
//   a card ──(a round from a chat, an agent's start, a round submitted
//             without keeping the card)──► no card
//
// A card that is replaced is frozen first (FrozenCards, by SessionCards).
// Every write takes the next patch version before it goes out, and the
// chat's answer is taken only for the latest version (or for a waiting card
// that made the round's only card): a write that a newer one overtook never
// writes its result back.
//
// Locks: guarded by the owning session's lock (its mu_). It takes no lock of
// its own, calls nothing of the session and sends nothing: the session hands
// over the values of its own state a transition depends on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::cards {

// The screen a card's text was read from. While no round has started, the
// next reply is picked against it; the viewer that sent it is kept by
// identity only.
struct CardScreen {
  std::string text{};
  std::string source{};
  std::shared_ptr<const void> responder{};
  uint16_t cols = 0;
};

// A write of the current card that went out, with the chat's answer.
struct CardWrite {
  int64_t patchVersion = 0;    // the version the write took
  std::string messageID{};     // the card the chat answered with; blank: the card stays
  std::string content{};
  std::string hash{};                  // of what the card shows
  std::optional<CardScreen> screen{};  // none: the text was not read off the screen
  bool running = false;
  bool updated = false;  // the chat took the write as the update numbered updateNo
  int64_t updateNo = 0;
  // The write kept the running placeholder's text of a card not answered yet.
  bool placeholder = false;
};

// Whether a running round gets a new running card.
struct RunningStart {
  bool anchorFrozen = false;  // the anchor was frozen and not taken
  bool create = false;        // a new running card is to be sent
  // No card is created because one is current and not running yet.
  bool existingIdle = false;
  int64_t patchVersion = 0;  // with create: the version it goes out with
};

class CurrentCard {
 public:
  // ----- queries -----
  const std::string& MessageID() const { return messageID_; }
  bool HasCard() const { return !messageID_.empty(); }
  const std::string& Content() const { return content_; }
  // The hash of what the card shows: a candidate with the same one is not
  // sent again.
  const std::string& RoundHash() const { return roundHash_; }
  const CardScreen& Screen() const { return screen_; }
  bool Running() const { return running_; }
  // The card is the round's running card and nothing of the round has been
  // written to it: its text is the placeholder's, standing for the answer.
  bool Placeholder() const { return placeholder_; }
  // A card exists and shows the round running.
  bool RunningCardShown() const { return running_ && !messageID_.empty(); }
  bool SuppressRunningMarker() const { return suppressRunningMarker_; }
  const std::string& InputMessageID() const { return inputMessageID_; }
  const std::string& MentionOpenID() const { return mentionOpenID_; }
  // The input that opened the card's window: an input sent while the one
  // before was still answered keeps the window open from that earlier one.
  const std::string& WindowInput() const { return windowInput_; }
  int64_t UpdateNo() const { return updateNo_; }
  // The update number the card's next patch carries.
  int64_t NextUpdateNo() const { return updateNo_ + 1; }
  int64_t PatchVersion() const { return patchVersion_; }
  // A newer write took a version after patchVersion.
  bool PatchOvertaken(int64_t patchVersion) const { return patchVersion_ != patchVersion; }

  // ----- whom the round's cards answer -----
  // The chat message the round's cards reply to (trimmed; blank: none, as a
  // typed round has).
  void ReplyTo(std::string_view inputMessageID);
  // The user the round's cards mention (trimmed; blank: none).
  void Mention(std::string_view openID);

  // ----- a round or an agent begins -----
  // An agent is being started: no card is current (the new agent's cards
  // are new ones). Whom the cards answer stays.
  void BeginAgentStart();
  // A chat message or a card button opens a round with a card of its own: no
  // card is current, a write still out for the old card is overtaken, and the
  // next card replies to inputMessageID and mentions mentionOpenID (trimmed).
  void BeginRound(std::string_view mentionOpenID, std::string_view inputMessageID);
  // A round was submitted. windowStays: the previous input is still being
  // answered, so the window stays open from the input that opened it (or,
  // without one, from previousInput); else it closes. What the card shows is
  // no longer this round's; unless keepCard, no card is current, and a write
  // of the card before that is still out is overtaken: its answer names the
  // round before's card, not this round's.
  void RoundSubmitted(bool windowStays, std::string_view previousInput, bool keepCard);

  // ----- writes of the card -----
  // A write is about to go out: the patch version it carries.
  int64_t TakePatchVersion();
  // The same for a write that shows the card running or waiting: it counts
  // as that from now on.
  int64_t TakePatchVersionShowing(bool running);
  // The same for a running marker with text: the card shows text and counts
  // as running from now on.
  int64_t TakeRunningMarkerVersion(std::string text);
  // The running marker of patchVersion for card messageID could not be sent:
  // unless a newer write came or another card is current, the card counts as
  // waiting again.
  void RunningMarkerFailed(std::string_view messageID, int64_t patchVersion);
  // A round runs and its card should say so. anchor (trimmed by the caller)
  // is the card a button was pressed on, or blank; anchorFrozen: it was
  // frozen, and is dropped; currentFrozen: the current card was frozen, and
  // is forgotten. A card that is current then is kept (the round's waiting
  // card updates it); otherwise a new running card goes out with the next
  // patch version and counts as running from now on.
  RunningStart BeginRunning(std::string_view anchor, bool anchorFrozen, bool currentFrozen);
  // The running card of patchVersion was sent as messageID (blank when the
  // notifier gave none): true when it was the latest write and was taken.
  bool RunningCardSent(int64_t patchVersion, const std::string& messageID);
  // Its send failed: unless a newer write or a card of the round came
  // meanwhile, the round has no running card.
  void RunningCardFailed(int64_t patchVersion);
  // A patch of the card went out (a refresh): true when it was the latest
  // write and the card now is what it wrote.
  bool Patched(const CardWrite& write);
  // A waiting card went out. roundWaiting: the session still waits at the
  // card's notify version and sends waiting cards; sameRound: the round
  // (its input and its start) is still the one the card was made for. The
  // card is taken when it is the latest write of a round that still waits,
  // or, when a newer state overtook it, when it created the only card the
  // round has.
  bool WaitingCardSent(const CardWrite& write, bool roundWaiting, bool sameRound);
  // text goes below what the card shows, a paragraph of its own.
  void AppendText(std::string_view text);

 private:
  void drop();
  void take(const CardWrite& write);

  std::string messageID_;
  std::string content_;
  std::string roundHash_;
  CardScreen screen_;
  bool running_ = false;
  bool placeholder_ = false;
  bool suppressRunningMarker_ = false;
  std::string inputMessageID_;
  std::string mentionOpenID_;
  std::string windowInput_;
  int64_t updateNo_ = 0;
  int64_t patchVersion_ = 0;
};

}  // namespace kivo::cards
