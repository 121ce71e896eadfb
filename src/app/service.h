#pragma once
// The long-running service of one instance: it resolves its directories, loads
// and migrates the configuration file, wires the main bot runtime, serves HTTP
// on one port on every interface and stops in a fixed order on SIGINT, SIGTERM,
// a stop request on the control route, or the end of the HTTP server.

#include <iosfwd>
#include <string>

#include "app/cli_options.h"
#include "app/env_bool.h"
#include "app/service_seams.h"
#include "common/error.h"

namespace kivo::app {

// Runs the start-up, serves until told to stop and releases what it acquired,
// last acquired first, on every way out. `reset-settings-password` acts after
// the configuration is loaded and returns before anything is served.
Error RunService(const StartupOptions& opts, const ServiceSeams& seams, const EnvLookup& env,
                 std::ostream& out);

// The absolute path of the running executable.
Result<std::string> ExecutablePath();

// Whether a session id has the form the runtime gives ("sess-" and digits), so
// it may name a folder.
bool IsSessionIDForm(const std::string& id);

}  // namespace kivo::app
