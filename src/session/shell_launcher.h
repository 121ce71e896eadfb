#pragma once
// Starts the user's interactive shell on a pseudo-terminal of its own.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "session/foreground_stop.h"
#include "session/launcher.h"

namespace kivo::session {

inline constexpr uint16_t kInitialTerminalCols = 120;
inline constexpr uint16_t kInitialTerminalRows = 36;

class ShellLauncher final : public Launcher {
 public:
  std::string Command;            // empty: ResolveInteractiveShell
  std::vector<std::string> Args;  // empty: InteractiveShellArgs(program)
  std::string Dir;                // empty: TERMINAL_WORKING_DIR, else the home directory
  ForegroundStopTiming foregroundStop;  // pacing of the terminals' foreground stop

  // The shell leads a new session on the new terminal (its process group id is
  // its process id). It is killed when ctx ends.
  Result<std::shared_ptr<ProcessHandle>> Launch(const Context& ctx,
                                                const LaunchEnvironment& env) override;
  std::string WorkingDir() const override { return Dir; }
};

// The value of an environment variable, empty when unset.
using EnvLookup = std::function<std::string(const std::string& name)>;
// Finds a program: a name without a slash in PATH, a path as it is.
using ExecutableLookup = std::function<Result<std::string>(const std::string& name)>;

EnvLookup ProcessEnvLookup();

// SHELL (trimmed), then "bash", "sh", "zsh", "fish": the first the lookup finds,
// as the path it found; "/bin/sh" when none is.
std::string ResolveInteractiveShell(const EnvLookup& env, const ExecutableLookup& lookPath);

// "-NoLogo" for PowerShell, nothing for cmd, "-i" for every other shell.
std::vector<std::string> InteractiveShellArgs(std::string_view program);

// The entries unchanged when the first TERM names a usable terminal type; else
// without any TERM entry and with "TERM=xterm-256color" at the end.
std::vector<std::string> TerminalEnvironment(std::vector<std::string> entries);

// inherited without the names in env.unset, each of env.set in place of the
// first same-name entry (appended when there is none; later duplicates dropped).
std::vector<std::string> ApplyLaunchEnvironment(std::vector<std::string> inherited,
                                                const LaunchEnvironment& env);

// dir, else TERMINAL_WORKING_DIR, else HOME; empty when all are.
std::string LaunchDirectory(const std::string& dir, const EnvLookup& env);

}  // namespace kivo::session
