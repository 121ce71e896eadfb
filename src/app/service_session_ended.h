#pragma once
// What the service does when a session's shell ends while it runs: the
// session's upload folder goes with it.

#include <string>

#include "session/manager.h"

namespace kivo::app {

// A hook of the session id that removes <uploads_dir>/<id> with its contents.
// An id not of the form "sess-" and digits names no folder and is left alone.
session::SessionHook SessionEndedHook(std::string uploads_dir);

}  // namespace kivo::app
