/*
 * Works out which agent programs are in use and runs their own update command.
 * StartupAgentUpgradeKinds reduces the default agent and the stored sessions to a set of kinds,
 * and UpgradeAgentCLIs takes these one at a time through an AgentUpgradeRunner, which finds the
 * program and runs it. ExecAgentUpgradeRunner does so with real processes and a rebuilt PATH.
 * Failures are stored in the kind's result and do not stop the kinds after it.
 */
#include "agent/agent_upgrade.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "agent/agent_lookup.h"
#include "common/agent_kind.h"
#include "common/lexical_path.h"
#include "common/process.h"
#include "common/strings.h"
#include "session/session.h"
#include "session/shell_words.h"

namespace kivo::agent {

namespace {

// Above the longest limit a caller gives; only reached without a deadline.
constexpr std::chrono::hours kNoDeadlineLimit{24};

// The agents whose programs the start-up upgrade installs.
bool Upgradeable(AgentKind kind) {
  return kind == AgentKind::Codex || kind == AgentKind::Claude || kind == AgentKind::Viruz;
}

// The recorded kind wins; the command line is examined only when that kind is blank or not one
// that gets upgraded.
std::string UpgradeCandidate(std::string_view kind, std::string_view command) {
  std::string k = ToLowerASCII(TrimUnicodeSpace(kind));
  if (Upgradeable(ParseAgentKind(k))) return k;
  return RecognizedUpgradeableAgentKind(command);
}

std::string ProcessError(const ProcessResult& r) {
  // Tested before the signal, because a run that passed its limit was itself killed.
  if (r.timed_out) return "signal: killed (time limit passed)";
  if (r.signal != 0) return "signal: " + std::string(strsignal(r.signal));
  return "exit status " + std::to_string(r.exit_code);
}

}  // namespace

std::string RecognizedUpgradeableAgentKind(std::string_view command) {
  size_t start = 0;
  for (;;) {
    size_t semi = command.find(';', start);
    std::string_view segment = command.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    std::vector<std::string> words = session::ShellFields(segment);
    size_t i = 0;
    while (i < words.size() && session::IsShellEnvAssignment(words[i])) ++i;
    if (i < words.size()) {
      std::string base = PathBase(words[i]);
      if (base.ends_with(".exe")) base.resize(base.size() - 4);
      base = ToLowerASCII(base);
      if (AgentKind kind = AgentKindOfProgram(base); Upgradeable(kind)) return AgentKindText(kind);
    }
    // No separator was left, so the segment just examined was the last one.
    if (semi == std::string_view::npos) return "";
    start = semi + 1;
  }
}

std::string AgentUpgradeExecutable(std::string_view kind) {
  std::string k = ToLowerASCII(TrimUnicodeSpace(kind));
  return Upgradeable(ParseAgentKind(k)) ? k : "";
}

std::vector<std::string> StartupAgentUpgradeKinds(const std::vector<session::Session>& sessions,
                                                  const session::AgentConfig& defaultAgent) {
  // The set both sorts and removes repeats: two live Codex sessions and a Claude default give
  // "claude", "codex".
  std::set<std::string> kinds;
  auto add = [&](std::string_view kind, std::string_view command) {
    std::string c = UpgradeCandidate(kind, command);
    if (!c.empty()) kinds.insert(std::move(c));
  };
  add(defaultAgent.Kind, defaultAgent.Command);
  for (const session::Session& s : sessions) {
    if (!s.Live || s.LastMode != SessionMode::kAgent) continue;
    const std::string& command =
        TrimUnicodeSpace(s.LastAgentStartCommand).empty() ? s.LastAgentResumeCommand : s.LastAgentStartCommand;
    add(s.LastAgentKind, command);
  }
  return {kinds.begin(), kinds.end()};
}

// Candidates are gathered in order of priority, and the first occurrence of a folder decides its
// place. With a service PATH of "/usr/bin:/opt/x", "/usr/bin" is already listed, so only "/opt/x"
// is added at the end.
std::vector<std::string> AgentUpgradeEnvironment() {
  std::vector<std::string> entries;
  const char* prefix = std::getenv("NPM_CONFIG_PREFIX");
  if (std::string p = prefix != nullptr ? TrimUnicodeSpace(prefix) : ""; !p.empty()) entries.push_back(p + "/bin");
  for (std::string& d : AgentInstallDirs()) entries.push_back(std::move(d));
  entries.push_back("/usr/bin");
  entries.push_back("/bin");
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  // An unset or empty PATH still passes once and adds one empty entry, which the filter below
  // drops.
  for (;;) {
    size_t colon = rest.find(':');
    entries.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }

  std::string joined;
  std::set<std::string> seen;
  for (const std::string& e : entries) {
    std::string t = TrimUnicodeSpace(e);
    if (t.empty() || !seen.insert(t).second) continue;
    if (!joined.empty()) joined.push_back(':');
    joined += t;
  }
  std::vector<std::string> env;
  for (std::string& e : CurrentEnvironment()) {
    // The inherited PATH is left out so that the environment holds just the rebuilt one.
    if (!e.starts_with("PATH=")) env.push_back(std::move(e));
  }
  env.push_back("PATH=" + joined);
  return env;
}

Result<std::string> ExecAgentUpgradeRunner::LookPath(const std::string& name) { return LookAgentExecutable(name); }

AgentRunOutput ExecAgentUpgradeRunner::Run(const Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args) {
  // A context that has already ended starts no process.
  if (Error err = ctx.Err()) return {"", err};
  ProcessOptions opts;
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = AgentUpgradeEnvironment();
  opts.combine_output = true;
  auto left = ctx.HasDeadline() ? ctx.Deadline() - Context::Clock::now() : Context::Clock::duration(kNoDeadlineLimit);
  // Rounds up and then raises to at least one millisecond: 0.4 ms left gives 1 ms, and so does a
  // deadline that passed since the check above, so the limit is never zero or negative.
  opts.timeout = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(left));
  auto ran = RunProcess(opts);
  if (!ran) return {"", ran.error()};
  std::string out = TrimUnicodeSpace(ran->out);
  // The output is returned with the error, since it often holds the program's own explanation.
  if (ran->timed_out || ran->exit_code != 0) return {std::move(out), Error::New(ProcessError(*ran))};
  return {std::move(out), Error()};
}

std::vector<AgentUpgradeResult> UpgradeAgentCLIs(const Context& ctx, const std::vector<session::Session>& sessions,
                                                 AgentUpgradeRunner& runner, const session::AgentConfig& defaultAgent,
                                                 Context::Clock::duration limit) {
  std::vector<AgentUpgradeResult> results;
  for (const std::string& kind : StartupAgentUpgradeKinds(sessions, defaultAgent)) {
    const std::string program = AgentUpgradeExecutable(kind);
    if (program.empty()) continue;
    AgentUpgradeResult r;
    r.Kind = kind;
    auto path = runner.LookPath(program);
    // A program that is not found still gets a result, with only Kind and Err filled in.
    if (!path) {
      r.Err = path.error();
      results.push_back(std::move(r));
      continue;
    }
    // The three runs share this one limit: if the first version query takes 100 of 180 seconds,
    // the update and the second query have 80 left between them.
    auto [limited, release] = Context::WithTimeout(ctx, limit);
    AgentRunOutput before = runner.Run(limited, *path, {"--version"});
    // Runs even when the version query failed; the joined error below reports that failure too.
    AgentRunOutput update = runner.Run(limited, *path, {"update"});
    AgentRunOutput after = runner.Run(limited, *path, {"--version"});
    // Ends the derived context before the next kind gets a fresh one from ctx.
    release();
    r.BeforeVersion = std::move(before.Output);
    r.Output = std::move(update.Output);
    r.AfterVersion = std::move(after.Output);
    r.Err = Error::Join({before.Err, update.Err, after.Err});
    results.push_back(std::move(r));
  }
  return results;
}

std::vector<AgentUpgradeResult> UpgradeAgentCLIsOnStartup(const Context& ctx,
                                                          const std::vector<session::Session>& sessions,
                                                          const session::AgentConfig& defaultAgent,
                                                          Context::Clock::duration limit) {
  // The runner has no state, so one that lives for this call is enough.
  ExecAgentUpgradeRunner runner;
  return UpgradeAgentCLIs(ctx, sessions, runner, defaultAgent, limit);
}

}  // namespace kivo::agent
