#pragma once
// The configuration file config.local.json: created with the defaults when missing,
// loaded with its environment overrides and floor values, migrated once at start and
// written whole (two-space indentation, final line end, mode 0600, atomically).

#include <string>

#include "app/config.h"
#include "app/config_agents.h"
#include "app/config_overrides.h"
#include "app/env_bool.h"
#include "common/error.h"

namespace kivo::app {

struct LoadedConfig {
  Config Effective;            // what this run works with
  ConfigOverrides Overrides;   // what of it came from the environment or the command line
};

// Writes DefaultConfig when nothing exists at path; an existing path is left alone.
Error EnsureConfigFile(const std::string& path);

// Reads the file over the defaults and applies the environment overrides. A file that
// cannot be read, is not JSON or holds a value of the wrong type is an error naming
// the file (and the key); it is never replaced by defaults. A missing file is an
// error for which IsNotFound is true. Loading never writes the file.
Result<LoadedConfig> LoadConfig(const std::string& path, const EnvLookup& env = ProcessEnv);

// Writes cfg exactly as given.
Error WriteConfigFile(const std::string& path, const Config& cfg);

// Writes the running configuration without what this run's overrides put into it;
// after a successful write, keys the owner changed since are no longer overrides.
Error SaveConfigFile(const std::string& path, const Config& effective, ConfigOverrides& overrides);

// The one-time migrations of a start: waits of exactly 500 and 500 become 5000,
// MigrateAgentDefinitions, then AutoSelectFirstUseAgent with the agents detected
// among the migrated list. The file is saved once when any of them changed something.
// True when the file was written.
Result<bool> ApplyStartupMigrations(const std::string& path, LoadedConfig& loaded,
                                    const AgentDetector& detect);

}  // namespace kivo::app
