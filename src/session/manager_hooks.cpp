#include <shared_mutex>

#include "common/timer.h"
#include "session/manager.h"

namespace kivo::session {

namespace {

// Hooks reach the application shell (renderer start and stop, the reply
// bridge); they never run under a lock of the runtime and never hold up the caller.
void RunDetached(const SessionHook& hook, const std::string& id) {
  if (!hook || id.empty()) return;
  Go([hook, id] { hook(id); });
}

}  // namespace

void Manager::EnsureBrowser(const std::string& sessionID) const {
  if (!onBrowserNeeded_ || sessionID.empty()) return;
  // The session's next screen request waits for this renderer: a restart of
  // its own would stop the Chrome that is about to subscribe and start a
  // second one. A renderer that cannot start now is not waited for.
  if (CanStartBrowser()) {
    if (auto rt = GetRuntime(sessionID)) rt->NoteHeadlessRendererStarting(HeadlessSnapshotTimeout());
  }
  RunDetached(onBrowserNeeded_, sessionID);
}

void Manager::BrowserStartFailed(const std::string& sessionID) const {
  if (auto rt = GetRuntime(sessionID)) rt->HeadlessRendererStartFailed();
}

void Manager::BrowserActive(const std::string& sessionID) const { RunDetached(onBrowserActive_, sessionID); }

void Manager::StopBrowser(const std::string& sessionID) const { RunDetached(onBrowserStopped_, sessionID); }

void Manager::RestartBrowser(const std::string& sessionID) const {
  if (!onBrowserNeeded_ || sessionID.empty()) return;
  Go([stop = onBrowserStopped_, start = onBrowserNeeded_, id = sessionID] {
    if (stop) stop(id);
    start(id);
  });
}

void Manager::NotificationSent(const std::string& sessionID) const {
  SessionHook hook;
  {
    std::shared_lock<WriterPreferringMutex> lk(mu_);
    hook = onNotificationSent_;
  }
  RunDetached(hook, sessionID);
}

void Manager::SessionEnded(const std::string& sessionID) const {
  // Read under the lock like the other settings; construction is the only writer.
  SessionHook hook;
  {
    std::shared_lock<WriterPreferringMutex> lk(mu_);
    hook = onSessionEnded_;
  }
  if (hook && !sessionID.empty()) hook(sessionID);
}

}  // namespace kivo::session
