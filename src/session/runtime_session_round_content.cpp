// The current round's reply as the screen shows it. Picking the reply out of
// the screen is the card engine's; without one the runtime does only what
// needs no selection: a hook's text trimmed, and the whole screen as the raw
// reply.

#include "common/strings.h"
#include "session/runtime_session.h"

namespace kivo::session {

namespace {

using std::chrono::milliseconds;

// Passed as the time limit when CurrentRoundRawContent asks for a fresh screen.
constexpr Duration kRawContentSnapshotBudget = milliseconds(800);

}  // namespace

// Weighs the screen the round began with against the visible one by source, responder and width.
// The caller holds mu_, as for the other methods ending in Locked.
NotifyTextAnchorPolicy RuntimeSession::notifyTextAnchorPolicyLocked() const {
  if (round_.Started()) {
    return ChooseNotifyTextAnchorPolicy(round_.Start().source, round_.Start().responder.get(),
                                  round_.Start().cols, snapshot_.Visible().source,
                                  snapshot_.Visible().responder.get(), snapshot_.Visible().cols);
  }
  // With no round started, the current card's screen stands in as the earlier side.
  // roundBaseSnapshotLocked falls back the same way, so the policy and the base text describe one
  // screen.
  const cards::CardScreen& shown = cards_.current.Screen();
  return ChooseNotifyTextAnchorPolicy(shown.source, shown.responder.get(), shown.cols, snapshot_.Visible().source,
                                      snapshot_.Visible().responder.get(), snapshot_.Visible().cols);
}

// The reference points into state guarded by mu_: use or copy it before the lock is released.
const std::string& RuntimeSession::roundBaseSnapshotLocked() const {
  return round_.Started() ? round_.Start().screen : cards_.current.Screen().text;
}

// Source, responder and width travel with the text because notifyTextAnchorPolicyLocked compares
// them when a card's screen serves as the baseline.
cards::CardScreen RuntimeSession::visibleCardScreenLocked() const {
  const VisibleSnapshot& visible = snapshot_.Visible();
  return {visible.text, visible.source, visible.responder, visible.cols};
}

// The caller owns both holder strings and keeps them, and the lock, until the engine call that
// takes the result has returned.
cards::RoundScreen RuntimeSession::roundScreenLocked(std::string& outputHolder, std::string& inputHolder) const {
  outputHolder = round_.Output();
  inputHolder = input_.LastInputText();
  cards::RoundScreen rs;
  rs.visible = snapshot_.Visible().text;
  rs.base = roundBaseSnapshotLocked();
  rs.roundOutput = outputHolder;
  rs.lastInput = inputHolder;
  rs.windowInput = cards_.current.WindowInput();
  rs.anchor = notifyTextAnchorPolicyLocked();
  rs.sessionToken = session_.RecoveryKey;
  return rs;
}

std::string RuntimeSession::cleanLarkNotifyContentForAgentLocked(cards::CardEngine* engine, const std::string& text) const {
  return cards::CleanReplyForAgent(engine, input_.LastInputText(), session_.LastMode, session_.LastAgentKind, text);
}

// The engine may be null here, since callers pass on whatever the manager gave them. The last
// assistant message goes along with the screen.
std::string RuntimeSession::currentNotifyContentLocked(cards::CardEngine* engine) const {
  std::string output;
  std::string input;
  return cards::CurrentReplyText(engine, roundScreenLocked(output, input), turn_.LastAssistantMessage(),
                                 session_.LastMode, session_.LastAgentKind);
}

std::string RuntimeSession::CurrentRoundRawContent() {
  // Asked for before mu_ is taken. The result is not checked: on failure the reply is read from
  // the screen already held.
  requestFreshSnapshotFrom(kRawContentSnapshotBudget, "", nullptr);
  auto m = manager();
  // The shared pointer keeps the engine alive until the call below ends, even if the manager lets
  // go of it meanwhile.
  std::shared_ptr<cards::CardEngine> cards = m ? m->Cards() : nullptr;
  MutexLock lk(mu_);
  if (!cards) return TrimUnicodeSpace(snapshot_.Visible().text);
  std::string output;
  std::string input;
  return cards->PickRawNotifyContent(roundScreenLocked(output, input));
}

// Asks for no new screen, so the reply is only as recent as the last snapshot held.
std::string RuntimeSession::CachedCurrentRoundContent() const {
  auto m = manager();
  std::shared_ptr<cards::CardEngine> cards = m ? m->Cards() : nullptr;
  MutexLock lk(mu_);
  return currentNotifyContentLocked(cards.get());
}

// The content comes back even when the request fails; the second value tells the caller whether it
// succeeded.
std::pair<std::string, bool> RuntimeSession::CurrentRoundContentWithFreshSnapshot(Duration timeout) {
  const bool fresh = requestFreshSnapshotFrom(timeout, "", nullptr);
  auto m = manager();
  std::shared_ptr<cards::CardEngine> cards = m ? m->Cards() : nullptr;
  MutexLock lk(mu_);
  return {currentNotifyContentLocked(cards.get()), fresh};
}

Json RuntimeSession::CurrentRoundDebug() const {
  auto m = manager();
  std::shared_ptr<cards::CardEngine> cards = m ? m->Cards() : nullptr;
  // One lock spans all the reads below, so the reported fields belong to the same moment.
  MutexLock lk(mu_);
  const NotifyTextAnchorPolicy anchor = notifyTextAnchorPolicyLocked();
  Json j = Json::object();
  j["content"] = currentNotifyContentLocked(cards.get());
  j["current_snapshot"] = snapshot_.Visible().text;
  j["current_source"] = snapshot_.Visible().source;
  j["previous_snapshot"] = roundBaseSnapshotLocked();
  j["previous_source"] = round_.Start().source;
  j["last_input"] = input_.LastInputText();
  j["window_start_input"] = cards_.current.WindowInput();
  j["anchor_allowed"] = anchor.allowed;
  j["anchor_identity"] = anchor.identity;
  j["previous_guard_line"] = anchor.prevGuardLine;
  j["current_guard_line"] = anchor.curGuardLine;
  j["previous_cursor_line"] = anchor.prevCursorLine;
  j["current_cursor_line"] = anchor.curCursorLine;
  j["previous_snapshot_version"] = round_.Start().version;
  j["current_snapshot_version"] = snapshot_.Visible().version;
  return j;
}

}  // namespace kivo::session
