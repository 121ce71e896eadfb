#include "app/entry.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

#include "agent/hook_mode.h"
#include "app/cli_options.h"
#include "app/paths.h"
#include "app/service.h"
#include "app/service_commands.h"
#include "app/version.h"
#include "common/log.h"
#include "common/malloc_arenas.h"

namespace kivo::app {
namespace {

bool IsServiceCommand(const std::string& arg) {
  return arg == "status" || arg == "stop" || arg == "restart";
}

std::string StartDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

Error Run(const std::vector<std::string>& args, EntryIO& io) {
  const std::string first = args.empty() ? std::string() : args.front();
  if (first == "--codex-notify") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    Error err = io.seams.run_codex_notify ? io.seams.run_codex_notify(rest) : agent::RunCodexNotify(rest);
    if (err) log::Printf("Codex notify callback failed: {}", err.message());
    return Error();
  }
  if (first == "--claude-stop") {
    Error err = io.seams.run_claude_stop_hook ? io.seams.run_claude_stop_hook(io.in)
                                              : agent::RunClaudeStopHook(&io.in);
    if (err) log::Printf("Claude Stop callback failed: {}", err.message());
    return Error();
  }

  const std::string data_root = DefaultDataDir(io.env);
  if (IsServiceCommand(first)) {
    ServiceCommandDeps deps;
    deps.env = io.env;
    return HandleServiceCommand(args, io.out, data_root, deps);
  }

  auto opts = ParseStartupOptions(args, StartDir());
  if (!opts && opts.error().Is(ErrHelp())) {
    io.out << UsageText();
    io.out.flush();
    return Error();
  }
  if (!opts) return opts.error();
  if (opts->Version) {
    io.out << "kivo " << kVersion << "\n";
    io.out.flush();
    return Error();
  }
  if (opts->InstallAgentHooks) {
    auto exe = ExecutablePath();
    if (!exe) return exe.error();
    Error err = io.seams.ensure_agent_hooks ? io.seams.ensure_agent_hooks(*exe)
                                            : Error::New("not available in this build");
    if (err) return Error::Wrap("install agent hooks", err);
    io.out << "Kivo Agent hooks and Feishu context skills installed.\n";
    io.out.flush();
    return Error();
  }
  // Before the service starts its threads: the cap holds for arenas made later.
  if (!CapMallocArenas(io.env("MALLOC_ARENA_MAX"))) {
    log::Printf("the allocator kept its own arena limit (asked for {} arenas)", kServiceMallocArenas);
  }
  return RunService(*opts, io.seams, io.env, io.out);
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  EntryIO io{std::cin, std::cout};
  Error err = Run(args, io);
  if (err) log::Line(err.message());
  // Everything the service owns is closed and stored by now, but work handed
  // to detached threads (card patches, queue drains, timers) may still be
  // running; leaving without static destructors keeps it from touching
  // objects destroyed at exit. The log is written unbuffered.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(err ? 1 : 0);
}

}  // namespace kivo::app
