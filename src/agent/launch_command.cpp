/*
 * Builds the shell line that starts an agent. AgentLaunchCommand first adds the system prompt in
 * the form the agent kind takes, then passes the line to AgentNotifyLaunchCommand. That writes the
 * session's route file, wraps the notify list found in the user's configuration and attaches the
 * result, either as a -c option or through a private Codex home. Agents outside the Codex family,
 * and requests without a recovery directory, token or hook URL, get their line back unbound. An
 * error while binding fails the whole launch, so no half-bound line is returned.
 */
#include "agent/launch_command.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "agent/launch_codex_home.h"
#include "agent/managed_notify.h"
#include "agent/notify_route.h"
#include "agent/toml_notify.h"
#include "common/agent_kind.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "common/lexical_path.h"
#include "common/process.h"
#include "common/shell_quote.h"
#include "common/strings.h"
#include "session/agent_homes.h"
#include "session/agent_launch.h"
#include "session/file_paths.h"
#include "session/shell_words.h"

namespace kivo::agent {

namespace {

constexpr auto kClaudeHelpLimit = std::chrono::seconds(2);

// The notify list a previous installation or the user configured.
Result<std::vector<std::string>> PreviousNotify(const std::string& configPath) {
  auto content = ReadFile(configPath);
  if (!content) {
    // No configuration file means no previous program. Other read errors go up, so that an
    // unreadable configuration is not taken for one without a notify list.
    if (IsNotFound(content.error())) return std::vector<std::string>{};
    return content.error();
  }
  auto found = FindTopLevelNotify(*content);
  if (!found) return found.error();
  if (!found->Found) return std::vector<std::string>{};
  // A list that is already managed is unwrapped to the program it forwards to. Wrapping it as it
  // stands would nest one more managed command at each launch. The size test comes first because a
  // list may hold the program alone.
  if (found->List.size() > 1 && found->List[1] == "--codex-notify") return ManagedCodexNotifyForward(found->List);
  return found->List;
}

}  // namespace

LaunchTools DefaultLaunchTools() {
  LaunchTools t;
  t.executable = []() -> Result<std::string> {
    char buf[PATH_MAX];
    // readlink writes no terminating null, so the string below is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return Error::New(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    return std::string(buf, static_cast<size_t>(n));
  };
  t.claude_help = [] {
    ProcessOptions opts;
    opts.argv = {"claude", "--help"};
    opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kClaudeHelpLimit);
    auto run = RunProcess(opts);
    // A failed or timed-out run gives an empty string, in which the caller finds no option name,
    // so the launch goes on without that option.
    if (!run || run->timed_out) return std::string();
    return run->out;
  };
  return t;
}

bool IsViruzCodexCommand(std::string_view command) {
  std::vector<std::string> words = session::ShellFields(command);
  size_t i = 0;
  while (i < words.size() && session::IsShellEnvAssignment(words[i])) ++i;
  // Only assignments, or no words at all: there is no program to look at. Past this line words[i]
  // exists, so the subspan from i + 1 is valid even if empty. For "A=1 viruz x codex", i is 1 and
  // the words passed on are "x" and "codex".
  if (i >= words.size()) return false;
  // "aiden" is Viruz's older name, still found in the resume commands of older sessions.
  const std::string program = session::ShellCommandBase(words[i]);
  return ViruzSubAgent(program, std::span(words).subspan(i + 1)) == AgentKind::Codex;
}

Result<std::string> AgentNotifyLaunchCommand(const session::AgentLaunchRequest& req, const std::string& command,
                                             const LaunchTools& tools) {
  const AgentKind kind = ParseAgentKind(session::AgentKindForCommand(command, ""));
  if (!InCodexFamily(kind)) return command;
  const std::string token = TrimUnicodeSpace(req.session.RecoveryKey);
  const std::string recoveryDir = TrimUnicodeSpace(req.recovery_dir);
  const std::string url = TrimUnicodeSpace(req.hook_url);
  // Without them the agent reports only through its global notify setting
  // and the shell's environment.
  if (recoveryDir.empty() || token.empty() || url.empty()) return command;

  // The routes lie beside the recovery directory, not in it: for /data/recovery the base is /data
  // and the file goes into /data/notify-routes. Removal has to be given the same base to find the
  // file again.
  auto route = WriteNotifyRoute(PathDir(PathClean(recoveryDir)), url, req.session.ID, token);
  if (!route) return route.error();
  if (!tools.executable) return Error::New("cannot resolve Kivo executable");
  auto exe = tools.executable();
  if (!exe) return exe.error();

  const bool viruzCodex = IsViruzCodexCommand(command);
  const std::string home = kind == AgentKind::Traecli ? session::DefaultTraeHome() : session::DefaultCodexHome();
  if (home.empty()) {
    return Error::New(kind == AgentKind::Traecli ? "cannot resolve default TRAE home" : "cannot resolve default Codex home");
  }
  auto previous = PreviousNotify(session::JoinPath(home, kind == AgentKind::Traecli ? "traecli.toml" : "config.toml"));
  if (!previous) return previous.error();
  auto managed = ManagedCodexNotify(*exe, *previous);
  if (!managed) return managed.error();
  std::vector<std::string> notify = *managed;
  // The route goes after the managed elements. The list then has four elements without a previous
  // program (executable, flag, "--route-file", path) and six with one.
  notify.push_back("--route-file");
  notify.push_back(*route);

  if (!viruzCodex) {
    // A JSON array of strings also reads as a TOML array, so the dump can serve as the value of
    // notify. ShellQuote then keeps the whole assignment one shell word.
    Json list = Json::array();
    for (const auto& word : notify) list.push_back(word);
    return TrimUnicodeSpace(command) + " -c " + ShellQuote("notify=" + JsonDump(list));
  }
  const std::string privateHome = PrivateCodexHomePath(home, token);
  // The private home must be ready before the line naming it is returned, because the agent may be
  // started as soon as the caller has that line.
  if (Error err = PreparePrivateCodexHome(home, privateHome, notify)) return err;
  return TrimUnicodeSpace(command) + " --env " + ShellQuote("CODEX_HOME=" + privateHome);
}

Result<session::AgentLaunchLine> AgentLaunchCommand(const session::AgentLaunchRequest& req,
                                                    const LaunchTools& tools) {
  const std::string prompt = TrimUnicodeSpace(req.system_prompt);
  AgentKind kind = ParseAgentKind(session::AgentKindForCommand(req.command, ""));
  // With Viruz in front, Codex's own -c option is not added for the prompt; the kind Custom sends
  // the prompt to the pending branch. This affects the prompt alone, as AgentNotifyLaunchCommand
  // works out the kind again from the command.
  if (IsViruzCodexCommand(req.command)) kind = AgentKind::Custom;

  std::string command = req.command;
  bool pending = false;
  if (!prompt.empty()) {
    if (InClaudeFamily(kind)) {
      command += " --append-system-prompt " + ShellQuote(prompt);
      // The tests are ordered so that the help process, which may take up to 2 s, runs only for a
      // Claude launch that has a prompt, and only if the tool is set.
      if (kind == AgentKind::Claude && tools.claude_help &&
          tools.claude_help().find("--system-prompt-snapshot") != std::string::npos) {
        command += " --system-prompt-snapshot off";
      }
    } else if (kind == AgentKind::Codex) {
      // Quoted twice: JsonDump makes the prompt a string literal with line breaks and quotes
      // escaped, and ShellQuote protects that literal from the shell. The prompt Be brief becomes
      // developer_instructions="Be brief" inside one shell word.
      command += " -c " + ShellQuote("developer_instructions=" + JsonDump(Json(prompt)));
    } else {
      pending = true;
    }
  }
  // Binding comes last, so the notify options are appended after the prompt options.
  auto bound = AgentNotifyLaunchCommand(req, command, tools);
  if (!bound) return bound.error();
  session::AgentLaunchLine out;
  out.line = std::move(*bound);
  if (pending) out.pending_system_prompt = prompt;
  return out;
}

}  // namespace kivo::agent
