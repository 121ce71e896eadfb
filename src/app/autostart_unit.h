#pragma once
// The systemd user unit that starts the service at the user's next login.

#include <string>

#include "common/error.h"

namespace kivo::app {

// What is installed; also the content of the manifest run/autostart.json.
struct AutoStartSpec {
  std::string Binary;     // absolute path of the running executable
  std::string Port;       // the port the service is bound to
  std::string ConfigDir;  // the directory that holds the configuration file
  std::string DataDir;    // the data root
};

// One word of a unit line in double quotes: "\" doubled, '"' escaped, "%" as
// "%%" and "$" as "$$", so systemd expands nothing in it. A word holding a
// control character is refused.
Result<std::string> SystemdQuote(const std::string& word);

// The unit text: Environment KIVO_HOME=<data root>, ExecStart with the
// executable, --port, the port, --config-dir and the directory.
Result<std::string> AutoStartUnitText(const AutoStartSpec& spec);

}  // namespace kivo::app
