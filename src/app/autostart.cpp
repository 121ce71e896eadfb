/*
 * Installs and removes a systemd user unit and keeps a JSON manifest of what was installed.
 * EnsureAutoStart decides from the manifest whether to act and passes on to SetAutoStart, which
 * pairs InstallAutoStart with writing the manifest and RemoveAutoStart with deleting it. The unit
 * step comes first there, so a failed install writes no manifest that claims it.
 * AutoStartFailureLine turns a failure into a message, worded by whether HasUserSessionBus finds a
 * bus.
 */
#include "app/autostart.h"

#include <filesystem>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "app/paths.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "common/process.h"
#include "common/strings.h"

namespace kivo::app {
namespace {

constexpr const char* kUnitName = "kivo.service";

std::string ManifestText(const AutoStartSpec& spec) {
  Json j = Json::object();
  j["binary"] = spec.Binary;
  j["port"] = spec.Port;
  j["config_dir"] = spec.ConfigDir;
  j["data_dir"] = spec.DataDir;
  return JsonDumpIndented(j) + "\n";
}

// Runs `systemctl --user <args>` and waits for it under the host's limit. Its
// output and error are kept together for the message.
Error Systemctl(const std::vector<std::string>& args, const AutoStartHost& host) {
  ProcessOptions opts;
  opts.argv = {"systemctl", "--user"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.timeout = host.systemctlLimit;
  // The subcommand alone names the call in messages, so args must hold at least one word.
  const std::string what = "systemctl " + args.front();
  auto run = RunProcess(opts);
  if (!run) return Error::Wrap(what, run.error());
  std::string cause;
  // The time limit is tested first: a run stopped for it was killed, and reporting the signal
  // would hide the real cause.
  if (run->timed_out) {
    cause = "time limit of " + std::to_string(host.systemctlLimit.count()) + " ms passed";
  } else if (run->signal != 0) {
    cause = "signal " + std::to_string(run->signal);
  } else if (run->exit_code != 0) {
    cause = "exit status " + std::to_string(run->exit_code);
  } else {
    return Error();
  }
  return Error::New(what + ": " + cause + ": " + TrimASCIISpace(run->out + run->err));
}

}  // namespace

std::string AutoStartManifestPath(const std::string& data_root) {
  return (std::filesystem::path(RunDir(data_root)) / "autostart.json").string();
}

Result<AutoStartSpec> LoadAutoStartManifest(const std::string& data_root) {
  auto text = ReadFile(AutoStartManifestPath(data_root));
  if (!text) return text.error();
  auto j = JsonParse(*text);
  if (!j) return j.error();
  if (!j->is_object()) return Error::New("autostart manifest: not an object");
  AutoStartSpec spec;
  // Each key is paired with the field it fills; the keys must match those ManifestText writes.
  for (auto [key, field] : {std::pair{"binary", &spec.Binary}, std::pair{"port", &spec.Port},
                            std::pair{"config_dir", &spec.ConfigDir}, std::pair{"data_dir", &spec.DataDir}}) {
    if (!JsonReadOptionalText(*j, key, *field)) {
      return Error::New(std::string("autostart manifest: ") + key + " is not a string");
    }
  }
  return spec;
}

Error EnsureAutoStart(const std::string& data_root, const AutoStartSpec& spec, const AutoStartHost& host) {
  auto manifest = LoadAutoStartManifest(data_root);
  if (manifest) {
    // Another port means that another instance of this data root owns the autostart: with 8080 in
    // the manifest and 9090 in spec, nothing is touched. The same port goes on to a fresh install,
    // which brings changed paths into the unit.
    if (manifest->Port != spec.Port) return Error();
  } else if (!IsNotFound(manifest.error())) {
    // An undecodable manifest cannot tell who owns the unit, so it is dropped. A failed removal is
    // ignored, as SetAutoStart writes the file anew.
    std::error_code ec;
    std::filesystem::remove(AutoStartManifestPath(data_root), ec);
  }
  return SetAutoStart(data_root, true, spec, host);
}

Error SetAutoStart(const std::string& data_root, bool on, const AutoStartSpec& spec, const AutoStartHost& host) {
  if (on) {
    if (Error err = InstallAutoStart(spec, host)) return err;
    if (Error err = MakeRunDir(data_root)) return err;
    return WriteFileAtomic(AutoStartManifestPath(data_root), ManifestText(spec), 0600);
  }
  if (Error err = RemoveAutoStart(host)) return err;
  // Removing a manifest that is not there sets no error, so switching off twice works.
  std::error_code ec;
  std::filesystem::remove(AutoStartManifestPath(data_root), ec);
  if (ec) return Error::New("remove " + AutoStartManifestPath(data_root) + ": " + ec.message());
  return Error();
}

bool HasUserSessionBus(const EnvLookup& env) {
  if (!TrimASCIISpace(env("DBUS_SESSION_BUS_ADDRESS")).empty()) return true;
  const std::string runtime = env("XDG_RUNTIME_DIR");
  if (runtime.empty()) return false;
  std::error_code ec;
  // With ec a missing path gives false instead of an exception.
  return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

std::string AutoStartFailureLine(const Error& err, const EnvLookup& env, const std::string& config_path) {
  if (HasUserSessionBus(env)) return "failed to enable automatic startup: " + err.message();
  return "automatic startup needs a user session bus for systemctl --user, and this session has none "
         "(DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR holds no bus); to switch autostart off, "
         "clear 开机自启 in the console's settings or set \"auto_start_enabled\": false in " +
         config_path;
}

Result<std::string> AutoStartDefinitionPath(const AutoStartHost& host) {
  // HOME wins over the password database, which is asked only when HOME is empty. pw_dir is copied
  // at once because getpwuid returns storage that a later call may overwrite.
  std::string home = host.env("HOME");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) return Error::New("autostart: the home directory is not known");
  return (std::filesystem::path(home) / ".config" / "systemd" / "user" / kUnitName).string();
}

Error InstallAutoStart(const AutoStartSpec& spec, const AutoStartHost& host) {
  auto path = AutoStartDefinitionPath(host);
  if (!path) return path.error();
  auto text = AutoStartUnitText(spec);
  if (!text) return text.error();
  if (Error err = WriteFileAtomic(*path, *text, 0644)) return err;
  // systemd has to reread the unit files before enable, or it could act on a previous definition.
  // The unit file stays in place when one of the two calls fails.
  if (Error err = Systemctl({"daemon-reload"}, host)) return err;
  return Systemctl({"enable", kUnitName}, host);
}

Error RemoveAutoStart(const AutoStartHost& host) {
  auto path = AutoStartDefinitionPath(host);
  if (!path) return path.error();
  (void)Systemctl({"disable", kUnitName}, host);  // (void): a unit that was never enabled is fine
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return Error::New("remove " + *path + ": " + ec.message());
  (void)Systemctl({"daemon-reload"}, host);  // (void): the unit file is gone either way
  return Error();
}

}  // namespace kivo::app
