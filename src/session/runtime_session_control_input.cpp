// Text typed into the agent on the session's behalf (a workspace switch):
// until the next round starts, neither its echo nor the agent's answer to it
// is a round's reply or makes the session "running".

#include "session/runtime_session.h"
#include "session/session_texts.h"

namespace kivo::session {

Error RuntimeSession::beginControlInput() {
  MutexLock lk(mu_);
  if (closed_ || !session_.Live || !terminal_) return Error::New(kSessionOfflineAnswer);
  // Checked again here, together with setting the flag: an input that made
  // the session busy since the caller looked is not interrupted.
  if (session_.Status == SessionStatus::kRunning) return Error::New(kWorkspaceBusyAnswer);
  launch_.BeginControlInput();
  return Error();
}

void RuntimeSession::cancelControlInput() {
  MutexLock lk(mu_);
  launch_.CancelControlInput();
}

std::pair<Session, Error> RuntimeSession::recordSwitchedDirectory(const std::string& dir) {
  RecordCopy copy;
  {
    MutexLock lk(mu_);
    session_.LastCWD = dir;
    agentDirectory_.Told(dir);
    session_.UpdatedAt = Now();
    copy = copyForStoreLocked();
  }
  Error err = persist(copy);
  return {copy.record, err};
}

}  // namespace kivo::session
