#include "session/runtime_session.h"

namespace kivo::session {

std::pair<Session, Error> RuntimeSession::changeRecord(const std::function<void(Session&)>& change) {
  RecordCopy copy;
  {
    MutexLock lk(mu_);
    change(session_);
    session_.UpdatedAt = Now();
    copy = copyForStoreLocked();
  }
  // The ordered write: a later change that was stored first already carries this one.
  Error err = persist(copy);
  return {copy.record, err};
}

}  // namespace kivo::session
