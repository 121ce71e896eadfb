#pragma once
// Installs the managed notify program into a Codex (config.toml) or TRAE CLI
// (traecli.toml) configuration and switches off its start-up update check.

#include <string>

#include "common/error.h"

namespace kivo::agent {

// Rewrites the top-level notify so that it runs executable and forwards to
// the program configured before; writes only when the bytes change (true
// then), keeps the file's permission bits (0600 for a new file), writes a
// linked file through its link. An edit whose result is not valid TOML with
// exactly the managed top-level notify is refused and nothing is written.
Result<bool> EnsureCodexNotifyConfig(const std::string& path, const std::string& executable);

}  // namespace kivo::agent
