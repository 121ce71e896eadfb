#include "cards/terminal_menu.h"

#include <utility>

#include "common/strings.h"

namespace kivo::cards {

namespace {

// Words the agents' menus show in their footers, or the arrow they mark rows
// with: the output is lower-cased before it is searched.
bool HintsAtMenu(std::string_view text) {
  for (std::string_view word : {"select", "enter", "选择", "↑"}) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool TerminalMenu::OutputSeen(std::string_view bytes) {
  std::string text = probeTail_;
  text += bytes;
  text = ToLowerASCII(text);
  probeTail_ = text.size() > kProbeTailBytes ? text.substr(text.size() - kProbeTailBytes) : text;
  // The whole text is searched: a hint word may straddle the tail's start.
  if (!active_ && !HintsAtMenu(text)) return false;
  return !probe_.Active();
}

void TerminalMenu::ProbeArmed(Timer timer) { probe_ = std::move(timer); }

void TerminalMenu::ProbeFinished() { probe_ = Timer(); }

void TerminalMenu::StopProbe() { probe_.Stop(); }

void TerminalMenu::Shown() { active_ = true; }

void TerminalMenu::Closed() { active_ = false; }

void TerminalMenu::Dismissed() {
  active_ = false;
  pending_.reset();
}

void TerminalMenu::SelectionBegins() {
  active_ = true;
  selecting_ = true;
}

void TerminalMenu::SelectionEnds() { selecting_ = false; }

std::optional<screen::TerminalInteraction> TerminalMenu::Offer(std::optional<screen::TerminalInteraction> found,
                                                               std::string_view messageID) {
  // A menu whose option was taken is not offered again, new input or not,
  // until the choice is handed back.
  if (!found || found->ID == consumed_) {
    pending_.reset();
    return std::nullopt;
  }
  found->MessageID = TrimUnicodeSpace(messageID);
  // A card composed before it is sent has no id yet: the card that already
  // offers this menu stays its card.
  if (found->MessageID.empty() && pending_ && pending_->ID == found->ID) found->MessageID = pending_->MessageID;
  pending_ = found;
  return found;
}

void TerminalMenu::Bind(const std::optional<screen::TerminalInteraction>& interaction, std::string_view messageID) {
  const std::string id = TrimUnicodeSpace(messageID);
  if (!interaction || !pending_ || pending_->ID != interaction->ID || id.empty()) return;
  pending_->MessageID = id;
}

void TerminalMenu::DropPending() { pending_.reset(); }

bool TerminalMenu::NewOnScreen(const std::optional<screen::TerminalInteraction>& menu, int64_t notifyVersion) const {
  return menu && (!pending_ || pending_->Fingerprint != menu->Fingerprint || pending_->NotifyVersion != notifyVersion);
}

const screen::TerminalInteraction* TerminalMenu::Answered(std::string_view interactionID, std::string_view messageID,
                                                          int64_t notifyVersion) const {
  const std::string interaction = TrimUnicodeSpace(interactionID);
  const std::string card = TrimUnicodeSpace(messageID);
  if (!pending_ || pending_->ID != interaction || pending_->NotifyVersion != notifyVersion) return nullptr;
  const std::string bound = TrimUnicodeSpace(pending_->MessageID);
  if (!bound.empty() && !card.empty() && bound != card) return nullptr;
  return &*pending_;
}

std::optional<screen::TerminalInteractionOption> TerminalMenu::Take(std::string_view optionID) {
  if (!pending_) return std::nullopt;
  const std::string option = TrimUnicodeSpace(optionID);
  for (const auto& o : pending_->Options) {
    if (o.ID != option) continue;
    screen::TerminalInteractionOption chosen = o;
    consumed_ = pending_->ID;
    pending_.reset();
    return chosen;
  }
  return std::nullopt;
}

void TerminalMenu::Returned(std::string_view interactionID) {
  const std::string interaction = TrimUnicodeSpace(interactionID);
  if (!interaction.empty() && consumed_ == interaction) consumed_.clear();
}

void TerminalMenu::AgentContextSeen(std::optional<screen::TerminalAgentContext> context) {
  lastAgentContext_ = std::move(context);
}

}  // namespace kivo::cards
