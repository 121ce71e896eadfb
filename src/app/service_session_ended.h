#pragma once
// What the service does when a session's shell ends while it runs: its
// renderer stops and its upload folder goes with it.

#include <string>

#include "session/manager.h"

namespace kivo::app {

// A hook of the session id that stops the session's headless renderer (when
// stop_renderer is given) and then removes <uploads_dir>/<id> with its
// contents. An id not of the form "sess-" and digits names no folder and is
// left alone.
session::SessionHook SessionEndedHook(std::string uploads_dir, session::SessionHook stop_renderer = nullptr);

}  // namespace kivo::app
