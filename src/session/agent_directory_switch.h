#pragma once
// The directory a workspace switch told the agent to move to. The cards'
// header shows it in place of the directory on screen until the screen shows
// the agent there: a switch is typed as input, and the agent's screen takes a
// while to follow.
//
// Guarded by the owning session's lock (its mu_); every method expects that
// lock held. It takes no lock of its own and calls nothing of the session.

#include <optional>
#include <string>

#include "screen/terminal_interaction.h"

namespace kivo::session {

class AgentDirectorySwitch {
 public:
  // The agent was told to move to dir; a later switch replaces an earlier
  // one, and a blank dir means none is on its way.
  void Told(std::string dir) { wanted_ = std::move(dir); }
  // A switch is on its way: the last context seen stands in for a screen
  // that shows none.
  bool Underway() const;
  const std::string& Wanted() const { return wanted_; }
  // The context a card's header shows for the one read off the screen (or
  // the last one seen): as it is when no switch is on its way or the screen
  // shows the agent in the directory it was told (the switch is over then),
  // else with that directory in place of the screen's.
  std::optional<screen::TerminalAgentContext> Apply(std::optional<screen::TerminalAgentContext> context);

 private:
  std::string wanted_;
};

}  // namespace kivo::session
