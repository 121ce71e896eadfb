// A topic opened without a question is named after the first text typed
// into it.

#include "session/runtime_session.h"

namespace kivo::session {

Error RuntimeSession::RenameUntitledTopic(const std::string& untitledSuffix, const std::string& replacement) {
  RecordCopy copy;
  {
    MutexLock lk(mu_);
    const std::string& name = session_.Name;
    if (session_.LarkTopicRootID.empty() || untitledSuffix.empty() || name.size() < untitledSuffix.size() ||
        name.compare(name.size() - untitledSuffix.size(), untitledSuffix.size(), untitledSuffix) != 0) {
      return Error();
    }
    session_.Name = name.substr(0, name.size() - untitledSuffix.size()) + replacement;
    session_.UpdatedAt = Now();
    copy = copyForStoreLocked();
  }
  return persist(copy);
}

}  // namespace kivo::session
