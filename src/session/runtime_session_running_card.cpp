// The running card of a round that a chat message or a card button started.

#include "session/runtime_session.h"

namespace kivo::session {

void RuntimeSession::NotifyInputRunningOnMessage(const std::string&) {
  // The card engine sends the running card, or anchors the given card, here.
}

void RuntimeSession::NotifyInputRunning() { NotifyInputRunningOnMessage(""); }

void RuntimeSession::CreateNewRunningNotification(const std::string&, const std::string&) {
  // The card engine freezes the current card and starts a fresh one here.
}

}  // namespace kivo::session
