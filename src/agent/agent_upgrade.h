#pragma once
// The start-up upgrade of the agent CLIs in use: for each kind, one after
// another, "--version", "update" and "--version" under one shared time limit.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "session/agent_config.h"
#include "session/session.h"

namespace kivo::agent {

// One kind's upgrade.
struct AgentUpgradeResult {
  std::string Kind;
  std::string BeforeVersion;  // trimmed output of the first version query
  std::string AfterVersion;   // trimmed output of the second version query
  std::string Output;         // trimmed output of the update
  Error Err;                  // the runs' errors joined; success when all three succeeded
};

// What one run gave: its trimmed output (also when it failed) and its error.
struct AgentRunOutput {
  std::string Output;
  Error Err;
};

// How the upgrade reaches the machine.
class AgentUpgradeRunner {
 public:
  virtual ~AgentUpgradeRunner() = default;
  virtual Result<std::string> LookPath(const std::string& name) = 0;
  // Runs program with args until it ends or ctx passes its deadline.
  virtual AgentRunOutput Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) = 0;
};

// The real programs: found with LookAgentExecutable, run in a process group of
// their own with AgentUpgradeEnvironment, standard output and error in one
// buffer; at the deadline the whole group is killed.
class ExecAgentUpgradeRunner : public AgentUpgradeRunner {
 public:
  Result<std::string> LookPath(const std::string& name) override;
  AgentRunOutput Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) override;
};

inline constexpr std::chrono::seconds kAgentUpgradeTimeLimit{180};

// "viruz", "codex" or "claude" for the first ";"-separated statement that starts
// one of them (after leading assignments; a path, ".exe" and case do not
// matter; "claude-code" is Claude, "aiden" is Viruz); empty otherwise.
std::string RecognizedUpgradeableAgentKind(std::string_view command);

// The program upgraded for a kind: "viruz", "codex" or "claude"; empty for the others.
std::string AgentUpgradeExecutable(std::string_view kind);

// The kinds in use, in ascending order: the default agent's, and those of the
// stored live sessions in agent mode (their start command, else their resume command).
std::vector<std::string> StartupAgentUpgradeKinds(const std::vector<session::Session>& sessions,
                                                  const session::AgentConfig& defaultAgent);

// This process's environment with PATH rebuilt: $NPM_CONFIG_PREFIX/bin, the
// installers' folders, /usr/bin, /bin, then the service's PATH; blanks and
// repeats dropped.
std::vector<std::string> AgentUpgradeEnvironment();

// Upgrades every kind in use, in order, each under its own limit derived from ctx.
std::vector<AgentUpgradeResult> UpgradeAgentCLIs(const Context& ctx, const std::vector<session::Session>& sessions,
                                                 AgentUpgradeRunner& runner, const session::AgentConfig& defaultAgent,
                                                 Context::Clock::duration limit = kAgentUpgradeTimeLimit);

// UpgradeAgentCLIs with ExecAgentUpgradeRunner.
std::vector<AgentUpgradeResult> UpgradeAgentCLIsOnStartup(const Context& ctx,
                                                          const std::vector<session::Session>& sessions,
                                                          const session::AgentConfig& defaultAgent,
                                                          Context::Clock::duration limit = kAgentUpgradeTimeLimit);

}  // namespace kivo::agent
