/*
 * Works out the program, arguments, directory and environment of an interactive shell, then starts
 * it on a pseudo-terminal. Launch fills a spawn request from the launcher's settings, with the
 * helpers supplying what is left empty, spawns the child and returns its process and terminal as
 * one handle. The helpers keep no state between calls. ApplyLaunchEnvironment must run before
 * TerminalEnvironment, so that a TERM set or removed for this launch is checked too.
 */
#include "session/shell_launcher.h"

#include <cstdlib>
#include <memory>
#include <set>

#include "common/strings.h"
#include "common/lexical_path.h"
#include "common/process.h"
#include "session/pty_spawn.h"
#include "session/pty_terminal.h"
#include "session/shell_handle.h"
#include "session/shell_process.h"

namespace kivo::session {

namespace {

const char kTermFallback[] = "TERM=xterm-256color";

std::string_view entryName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

EnvLookup ProcessEnvLookup() {
  // Reads the environment at each call and copies the value, since a later setenv may change what
  // getenv points to.
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
}

std::string ResolveInteractiveShell(const EnvLookup& env, const ExecutableLookup& lookPath) {
  std::vector<std::string> candidates;
  if (std::string shell = TrimUnicodeSpace(env("SHELL")); !shell.empty()) candidates.push_back(shell);
  for (const char* c : {"bash", "sh", "zsh", "fish"}) candidates.emplace_back(c);

  std::set<std::string> tried;
  for (const std::string& c : candidates) {
    // SHELL=bash puts "bash" in the list twice; the set spares the second lookup.
    if (c.empty() || !tried.insert(c).second) continue;
    auto found = lookPath(c);
    if (found && !TrimUnicodeSpace(*found).empty()) return *found;
  }
  return "/bin/sh";
}

std::vector<std::string> InteractiveShellArgs(std::string_view program) {
  // "/opt/PWSH.EXE" becomes "pwsh" and gets -NoLogo: directory, case and a final ".exe" do not
  // matter.
  std::string base = ToLowerASCII(PathBase(TrimUnicodeSpace(program)));
  if (base.size() > 3 && base.ends_with(".exe")) base.resize(base.size() - 4);
  if (base == "cmd") return {};
  if (base == "pwsh" || base == "powershell") return {"-NoLogo"};
  return {"-i"};
}

std::vector<std::string> TerminalEnvironment(std::vector<std::string> entries) {
  for (const std::string& e : entries) {
    if (!e.starts_with("TERM=")) continue;
    std::string value = ToLowerASCII(TrimUnicodeSpace(std::string_view(e).substr(5)));
    if (!value.empty() && value != "dumb") return entries;
    // Only the first TERM counts: after "TERM=dumb" a later "TERM=xterm" is not looked at, and
    // both are removed below.
    break;
  }
  std::vector<std::string> out;
  out.reserve(entries.size() + 1);
  for (std::string& e : entries) {
    if (!e.starts_with("TERM=")) out.push_back(std::move(e));
  }
  out.emplace_back(kTermFallback);
  return out;
}

std::vector<std::string> ApplyLaunchEnvironment(std::vector<std::string> inherited,
                                                const LaunchEnvironment& env) {
  std::set<std::string, std::less<>> dropped(env.unset.begin(), env.unset.end());
  std::vector<std::string> out;
  out.reserve(inherited.size() + env.set.size());
  for (std::string& e : inherited) {
    if (!dropped.contains(entryName(e))) out.push_back(std::move(e));
  }
  // A name in both unset and set has lost its inherited entries by now and is appended with the
  // new value. With A=1, B=2, A=3 inherited and A=9 set, the first A is replaced in place and the
  // second erased, which leaves A=9, B=2.
  for (const std::string& s : env.set) {
    std::string_view name = entryName(s);
    bool placed = false;
    for (auto it = out.begin(); it != out.end();) {
      if (entryName(*it) != name) {
        ++it;
      } else if (!placed) {
        *it = s;
        placed = true;
        ++it;
      } else {
        it = out.erase(it);
      }
    }
    if (!placed) out.push_back(s);
  }
  return out;
}

std::string LaunchDirectory(const std::string& dir, const EnvLookup& env) {
  if (!dir.empty()) return dir;
  if (std::string d = env("TERMINAL_WORKING_DIR"); !d.empty()) return d;
  return env("HOME");
}

Result<std::shared_ptr<ProcessHandle>> ShellLauncher::Launch(const Context& ctx,
                                                             const LaunchEnvironment& env) {
  if (ctx.Done()) return ctx.Err();
  const EnvLookup processEnv = ProcessEnvLookup();

  std::string name = Command;
  if (name.empty()) name = ResolveInteractiveShell(processEnv, LookPath);
  std::string path = name;
  // A name with a slash goes on as a path without a lookup. A bare Command is looked up here, and
  // a failure ends the launch before there is a child.
  if (name.find('/') == std::string::npos) {
    auto found = LookPath(name);
    if (!found) return found.error();
    path = *found;
  }

  PtySpawnRequest req;
  req.path = path;
  // argv[0] keeps the name as given, while path is where it was found.
  req.argv.push_back(name);
  const std::vector<std::string>& args = Args.empty() ? InteractiveShellArgs(name) : Args;
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.dir = LaunchDirectory(Dir, processEnv);
  req.env = TerminalEnvironment(ApplyLaunchEnvironment(CurrentEnvironment(), env));
  req.cols = kInitialTerminalCols;
  req.rows = kInitialTerminalRows;

  auto child = SpawnOnPty(req);
  if (!child) return child.error();
  auto process = std::make_shared<ShellProcess>(child->pid, ctx);
  auto term = PtyTerminal::Open(std::move(child->master), child->pid, foregroundStop);
  if (!term) return term.error();  // the process goes with its owner: killed and reaped
  return std::shared_ptr<ProcessHandle>(std::make_shared<ShellHandle>(std::move(*term), std::move(process)));
}

}  // namespace kivo::session
