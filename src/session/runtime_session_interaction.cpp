// The menu a card offers and the agent context its header shows: which menu
// the next card carries, which card it is bound to, taking the owner's choice
// exactly once, and the directory a workspace switch is still waiting for.

#include "common/strings.h"
#include "screen/codex_agent_context.h"
#include "screen/codex_menu.h"
#include "session/runtime_session.h"
#include "session/session_texts.h"

namespace kivo::session {

namespace {

const char kUnknownOption[] = "未找到所选选项";
const char kDisabledCard[] = "notification message is disabled";

}  // namespace

std::optional<screen::TerminalInteraction> RuntimeSession::codexTerminalInteractionLocked(cards::CardEngine* engine) const {
  std::string output;
  std::string input;
  std::string body;
  if (engine) {
    body = engine->SelectNotifyBody(roundScreenLocked(output, input));
  } else {
    // Without the card engine's selection the whole screen is searched: the
    // picker is still recognised only when this round's input opened it.
    input = input_.LastInputText();
    body = snapshot_.Visible().text;
  }
  return screen::DetectCodexTerminalInteraction(body, id_, input, round_.NotifyVersion(), snapshot_.Visible().version);
}

std::optional<screen::TerminalInteraction> RuntimeSession::notificationInteractionLocked(
    cards::CardEngine* engine, const std::string& messageID) {
  // An arrow-key menu of any agent wins over a Codex picker read off the body.
  std::optional<screen::TerminalInteraction> found = activeTerminalMenuLocked();
  if (!found) {
    found = codexTerminalInteractionLocked(engine);
    // A reasoning picker answers the model picker the round started from.
    if (found && !screen::CodexReasoningPickerAllowed(*found, roundBaseSnapshotLocked())) found.reset();
  }
  return cards_.menu.Offer(std::move(found), messageID);
}

Error RuntimeSession::validateNotificationActionLocked(const std::string& messageID) const {
  if (!cards_.TakesActions(messageID)) return Error::New(kDisabledCard);
  return Error();
}

Error RuntimeSession::ValidateNotificationAction(const std::string& messageID) {
  MutexLock lk(mu_);
  return validateNotificationActionLocked(messageID);
}

Result<screen::TerminalInteractionOption> RuntimeSession::ConsumeTerminalInteraction(
    const std::string& interactionID, const std::string& optionID, const std::string& messageID) {
  MutexLock lk(mu_);
  const bool live = !closed_ && session_.Live;
  if (!live || session_.Status != SessionStatus::kWaiting) return Error::New(kStaleChoiceAnswer);
  const screen::TerminalInteraction* pending = cards_.menu.Answered(interactionID, messageID, round_.NotifyVersion());
  if (!pending || validateNotificationActionLocked(messageID)) return Error::New(kStaleChoiceAnswer);
  if (pending->Kind == "terminal_menu") {
    // The owner chose from what the card showed: the screen must still show it.
    const std::optional<screen::TerminalInteraction> onScreen = activeTerminalMenuLocked();
    if (!onScreen || onScreen->Fingerprint != pending->Fingerprint) return Error::New(kStaleChoiceAnswer);
  }
  if (std::optional<screen::TerminalInteractionOption> chosen = cards_.menu.Take(optionID)) return *std::move(chosen);
  return Error::New(kUnknownOption);
}

void RuntimeSession::ReturnTerminalInteraction(const std::string& interactionID) {
  MutexLock lk(mu_);
  cards_.menu.Returned(interactionID);
}

std::optional<screen::TerminalAgentContext> RuntimeSession::notificationAgentContextLocked() {
  if (TrimUnicodeSpace(snapshot_.Visible().text).empty()) {
    return agentDirectory_.Apply(cards_.menu.LastAgentContext());
  }
  std::optional<screen::TerminalAgentContext> found = screen::DetectCodexTerminalAgentContext(snapshot_.Visible().text);
  if (found) {
    found = agentDirectory_.Apply(std::move(found));
    cards_.menu.AgentContextSeen(found);
    return found;
  }
  // While a workspace switch is on its way the last context stands in.
  if (agentDirectory_.Underway()) {
    return agentDirectory_.Apply(cards_.menu.LastAgentContext());
  }
  cards_.menu.AgentContextSeen(std::nullopt);
  return std::nullopt;
}

}  // namespace kivo::session
