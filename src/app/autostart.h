#pragma once
// Autostart: the service registers itself as the systemd user service
// kivo.service, and remembers what it installed in run/autostart.json of the
// data root, shared by every instance of that data root.

#include <chrono>
#include <string>

#include "app/autostart_unit.h"
#include "app/env_bool.h"
#include "common/error.h"

namespace kivo::app {

// Where the unit goes and how long one `systemctl --user` call may take before
// its process group is killed; tests shorten the limit.
struct AutoStartHost {
  EnvLookup env = ProcessEnv;
  std::chrono::milliseconds systemctlLimit{30000};
};

std::string AutoStartManifestPath(const std::string& data_root);
Result<AutoStartSpec> LoadAutoStartManifest(const std::string& data_root);

// Installs unless the manifest names another port (that instance's autostart
// stays); a manifest that cannot be read or decoded is replaced.
Error EnsureAutoStart(const std::string& data_root, const AutoStartSpec& spec, const AutoStartHost& host = {});
// On: installs, then writes the manifest. Off: removes the unit, then the
// manifest, whichever port it named.
Error SetAutoStart(const std::string& data_root, bool on, const AutoStartSpec& spec,
                   const AutoStartHost& host = {});

// Whether `systemctl --user` has a user session bus to reach: the address in
// DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in XDG_RUNTIME_DIR. A
// machine reached without a login session (a container, a plain su) has none.
bool HasUserSessionBus(const EnvLookup& env);

// The one log line of a start whose autostart could not be enabled: without a
// user session bus, what is missing and how to switch autostart off (the
// configuration file is named); otherwise the failure itself.
std::string AutoStartFailureLine(const Error& err, const EnvLookup& env, const std::string& config_path);

// .config/systemd/user/kivo.service in the home directory.
Result<std::string> AutoStartDefinitionPath(const AutoStartHost& host = {});
// Writes the unit, then `systemctl --user daemon-reload` and `enable kivo.service`.
Error InstallAutoStart(const AutoStartSpec& spec, const AutoStartHost& host = {});
// `disable kivo.service` (result ignored), removes the unit, `daemon-reload`
// (result ignored).
Error RemoveAutoStart(const AutoStartHost& host = {});

}  // namespace kivo::app
