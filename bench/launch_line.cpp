// What the launch-line preparation adds to a session start: sessions created
// one after another with a built-in agent, first without the agent
// integration (the configured command typed as it is), then with it: Codex
// with its notify route file and the read of the Codex configuration, and
// Claude Code with a system prompt and its `--help` probe (a stand-in
// `claude` on PATH that prints its help at once). The preparation alone, per
// launch, is timed too.
//
//   bench_launch_line [sessions per run, default 40]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_integration_impl.h"
#include "agent/launch_command.h"
#include "session/manager.h"
#include "session/shell_launcher.h"

using namespace kivo;
using namespace kivo::session;
using Clock = std::chrono::steady_clock;

namespace {

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double mean = 0, median = 0, max = 0;
};

// No samples give zeros instead of a division by zero. For an even count the median is the upper
// of the two middle values, not their average: 1, 2, 3 and 10 give mean 4, median 3 and max 10.
Figures Summarise(std::vector<double> v) {
  Figures f;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  for (double x : v) f.mean += x;
  f.mean /= static_cast<double>(v.size());
  f.median = v[v.size() / 2];
  f.max = v.back();
  return f;
}

// Session starts with this agent, each followed by its deletion.
Figures Starts(int n, const std::string& root, bool integration, const AgentConfig& agent, const std::string& prompt) {
  auto shell = std::make_shared<ShellLauncher>();
  shell->Command = "/bin/sh";
  shell->Dir = root;
  ManagerOptions o;
  // Recovery files go under the benchmark's own root, which main removes at the end.
  o.RecoveryBaseDir = root + "/sessions";
  o.AgentTurnHookURL = "http://127.0.0.1:9";
  // This is the one setting that differs by the integration flag; otherwise o.Agents keeps its
  // default. Starts with and without it can therefore be compared for the same agent.
  if (integration) o.Agents = agent::NewAgentIntegration();
  auto m = NewManager(nullptr, shell, std::move(o));
  m->SetDefaultWorkspaceDir(root + "/ws");
  m->SetAgentConfig(agent, {});
  m->SetSystemPrompt(prompt);
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto created = m->CreateSession(Context::Background(), "bench");
    // The end time is taken before the error check and the deletion, so neither is part of the
    // sample.
    const auto t1 = Clock::now();
    if (created.err) {
      std::fprintf(stderr, "create failed: %s\n", created.err.message().c_str());
      std::exit(1);
    }
    times.push_back(Millis(t1 - t0));
    (void)m->DeleteSession(Context::Background(), created.session.ID);
  }
  // The manager is shut down before the figures are returned, so one run's manager is not still
  // working during the next run.
  m->Shutdown();
  return Summarise(times);
}

// Times the building of the launch line with no manager and no session start, so the cost seen in
// Starts can be set beside the preparation by itself.
Figures Preparations(int n, const std::string& root, const std::string& command, const std::string& prompt) {
  // The tools are made once, outside the loop, so their setup is not in any sample.
  const agent::LaunchTools tools = agent::DefaultLaunchTools();
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    // A fresh request per call keeps one call from seeing changes made to the request by another.
    // The recovery key is the same each time, so the calls share one recovery directory path.
    AgentLaunchRequest req;
    req.session.ID = "sess-1";
    req.session.RecoveryKey = "0123456789abcdef0123456789abcdef";
    req.command = command;
    req.system_prompt = prompt;
    req.recovery_dir = root + "/sessions/" + req.session.RecoveryKey;
    req.hook_url = "http://127.0.0.1:9";
    const auto t0 = Clock::now();
    auto line = agent::AgentLaunchCommand(req, tools);
    times.push_back(Millis(Clock::now() - t0));
    if (!line) {
      std::fprintf(stderr, "launch line failed: %s\n", line.error().message().c_str());
      std::exit(1);
    }
  }
  return Summarise(times);
}

// A null base leaves out the comparison, as for the baselines themselves. With a base mean of 10
// ms, a mean of 12.5 ms prints +2.500 ms.
void Print(const char* what, const Figures& f, const Figures* base) {
  std::printf("%-44s mean %8.3f ms  median %8.3f ms  max %8.3f ms", what, f.mean, f.median, f.max);
  if (base) std::printf("  (+%.3f ms mean over the plain start)", f.mean - base->mean);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-3" all end up as one session
  // per run, and the summaries have a sample.
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  // The process id in the name keeps two benchmarks running at the same time out of each other's
  // files.
  const std::string root = (std::filesystem::temp_directory_path() / ("kivo-bench-launch-" + std::to_string(getpid())))
                               .string();
  std::filesystem::create_directories(root + "/home/.codex");
  std::filesystem::create_directories(root + "/bin");
  std::filesystem::create_directories(root + "/ws");
  {
    // The temporary stream closes the file at the end of this statement. That matters because
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(root + "/bin/claude") << "#!/bin/sh\necho 'Usage: claude [options]'\necho '  --system-prompt-snapshot <on|off>'\n";
    ::chmod((root + "/bin/claude").c_str(), 0755);
    // HOME is pointed at this directory below, so a Codex configuration looked up through HOME is
    // this known one and not the user's own.
    std::ofstream(root + "/home/.codex/config.toml")
        << "check_for_update_on_startup = false\nnotify = [\"/usr/bin/kivo\", \"--codex-notify\"]\nmodel = \"o3\"\n";
  }
  // The benchmark's bin directory goes in front, so its claude is found before an installed one,
  // while the rest of PATH still serves the shell and its tools. Both variables are set before the
  // first session, because child processes inherit them when they start.
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (root + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("HOME", (root + "/home").c_str(), 1);

  AgentConfig codex{"codex", "Codex", "codex", "codex --dangerously-bypass-approvals-and-sandbox --no-alt-screen"};
  AgentConfig claude{"claude", "Claude Code", "claude", "claude --dangerously-skip-permissions"};
  const std::string prompt = "Answer in the chat's language; keep replies short.";

  std::printf("session starts, %d per run (shell /bin/sh, no store)\n", n);
  // Each baseline runs just before the run it is compared with, and with the same agent, so the
  // added time is never taken across agents.
  Figures plainCodex = Starts(n, root, false, codex, "");
  Print("codex, no integration (baseline)", plainCodex, nullptr);
  Figures routedCodex = Starts(n, root, true, codex, prompt);
  Print("codex, prompt option + notify route", routedCodex, &plainCodex);
  Figures plainClaude = Starts(n, root, false, claude, prompt);
  Print("claude, no integration (baseline)", plainClaude, nullptr);
  Figures probedClaude = Starts(n, root, true, claude, prompt);
  Print("claude, prompt options + --help probe", probedClaude, &plainClaude);

  std::printf("\nlaunch-line preparation alone, %d calls\n", n);
  Print("codex: route file + config.toml read", Preparations(n, root, codex.Command, ""), nullptr);
  Print("claude: --help probe (stand-in program)", Preparations(n, root, claude.Command, prompt), nullptr);
  Print("claude, no prompt (nothing to do)", Preparations(n, root, claude.Command, ""), nullptr);

  // Removal waits until the last preparation has run, since the script, the configuration and the
  // workspaces all lie under this root.
  std::filesystem::remove_all(root);
  return 0;
}
