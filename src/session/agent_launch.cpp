/*
 * Turns the words of a typed command into the agent's kind and a command that resumes its
 * conversation, and later narrows such a command to one exact conversation. RecognizeAgentLaunch
 * peels off leading assignments, picks a rule by the program's base name, and the rule either
 * rejects calls that start no interactive agent or builds the resume command. The two Pin
 * functions split a line at its assignments, rewrite the program's words and join it again. No
 * state is kept between calls, and a command that cannot be pinned comes back exactly as given.
 */
#include "session/agent_launch.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/agent_kind.h"
#include "common/strings.h"
#include "session/shell_words.h"

namespace kivo::session {

namespace {

using Words = std::vector<std::string>;

bool Contains(std::initializer_list<std::string_view> set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool AnyOf(const Words& args, std::initializer_list<std::string_view> set) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return Contains(set, a); });
}

Words Concat(Words a, const Words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Words Slice(const Words& w, size_t from) {
  if (from >= w.size()) return {};
  return Words(w.begin() + static_cast<std::ptrdiff_t>(from), w.end());
}

// Options whose next word is their value. One table serves all the agents, so a flag such as "-c"
// is taken as Codex uses it; ResumableRule has already returned on a "-c" before its arguments get
// here.
bool IsValueOption(std::string_view w) {
  static constexpr std::array<std::string_view, 27> kValueOptions = {
      "-C", "-a", "-c", "-i", "-m", "-p", "-s", "--cd", "--env", "--agent", "--image", "--model",
      "--print", "--config", "--remote", "--add-dir", "--profile", "--sandbox", "--settings",
      "--session-id", "--config-home", "--output-style", "--local-provider", "--permission-mode",
      "--ask-for-approval", "--remote-auth-token-env", "--model-reasoning-effort"};
  return std::find(kValueOptions.begin(), kValueOptions.end(), w) != kValueOptions.end();
}

// The first word that is neither an option nor an option's value: "-m o3 resume" gives "resume".
// This may also be a prompt, so callers compare it with known names. After "--" no subcommand is
// looked for.
std::string FirstCodexSubcommand(const Words& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") return "";
    if (w.empty() || w[0] != '-') return w;
    // Only the separate form skips a word; "--model=o3" is not in the table and carries its value
    // itself.
    if (IsValueOption(w)) ++i;
  }
  return "";
}

// Keeps the leading options with their values and stops at the first other word, so that a prompt
// is not submitted again on resume: "--model o3 'fix it' --search" keeps "--model o3".
Words PreserveCLIFlags(const Words& args) {
  Words kept;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w.empty() || w[0] != '-' || w == "--") break;
    kept.push_back(w);
    if (IsValueOption(w) && i + 1 < args.size()) kept.push_back(args[++i]);
  }
  return kept;
}

bool IsResumeWord(std::string_view w) {
  return Contains({"-c", "-r", "--last", "resume", "--resume", "continue", "--continue"}, w) ||
         w.starts_with("--resume=");
}

AgentLaunchInfo Recognized(std::string kind, std::string resume) {
  return AgentLaunchInfo{std::move(kind), std::move(resume), true};
}

// Builds the Codex resume command: "codex -m o3 'fix it'" becomes "codex resume --last -m o3". The
// prefix holds the words that start the program, one for "codex" and three for "viruz x codex".
AgentLaunchInfo CodexRule(const Words& prefix, const Words& args) {
  if (AnyOf(args, {"--version", "-V", "--help", "-h"})) return {};
  std::string sub = FirstCodexSubcommand(args);
  if (Contains({"app", "mcp", "exec", "help", "debug", "login", "apply", "cloud", "review", "update",
                "logout", "plugin", "sandbox", "features", "app-server", "completion", "mcp-server",
                "exec-server", "remote-control"},
               sub)) {
    return {};
  }
  // The line already says which conversation it continues, so all its arguments stay.
  if (sub == "resume" || sub == "fork") return Recognized(AgentKindText(AgentKind::Codex), JoinShellCommand(Concat(prefix, args)));
  Words resume = Concat(prefix, {"resume", "--last"});
  return Recognized(AgentKindText(AgentKind::Codex), JoinShellCommand(Concat(resume, PreserveCLIFlags(args))));
}

AgentLaunchInfo TraeRule(const Words& prefix, const Words& args) {
  if (AnyOf(args, {"--acp"})) return {};
  if (Contains({"acp", "delete", "doctor", "models", "archive", "backend", "channel", "migrate",
                "dashboard", "unarchive"},
               FirstCodexSubcommand(args))) {
    return {};
  }
  // Shares Codex's rule once its own subcommands are ruled out; only the kind is changed
  // afterwards.
  AgentLaunchInfo info = CodexRule(prefix, args);
  if (info.recognized) info.kind = AgentKindText(AgentKind::Traecli);
  return info;
}

// The order of the checks matters: a line that already resumes is kept as typed, then a
// "--session-id" UUID is turned into "--resume" with that id, and only then does the general
// "--continue" apply.
AgentLaunchInfo ResumableRule(const std::string& kind, const Words& prefix, const Words& args) {
  if (AnyOf(args, {"--version", "-v", "--help", "-h"})) return {};
  std::string typed = JoinShellCommand(Concat(prefix, args));
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return IsResumeWord(a); })) {
    return Recognized(kind, typed);
  }
  if (std::string id = AgentStartSessionID(args); !id.empty()) {
    PinnedCommand p = PinResumableAgentCommand(typed, id, kind);
    if (p.pinned) return Recognized(kind, p.command);
  }
  Words resume = Concat(prefix, {"--continue"});
  return Recognized(kind, JoinShellCommand(Concat(resume, PreserveCLIFlags(args))));
}

AgentLaunchInfo ViruzRule(const std::string& program, const Words& args) {
  // Only the recognition is taken from the shared rule; the resume command is replaced by the
  // typed words with all their arguments.
  AgentLaunchInfo info = ResumableRule(AgentKindText(AgentKind::Viruz), {program}, args);
  if (info.recognized) info.resume_command = JoinShellCommand(Concat({program}, args));
  return info;
}

AgentLaunchInfo GenericRule(const std::string& kind, const std::string& program, const Words& args) {
  if (AnyOf(args, {"--version", "-v", "-V", "--help", "-h"})) return {};
  return Recognized(kind, JoinShellCommand(Concat({program}, args)));
}

// Words after the leading assignments.
Words SkipAssignments(const Words& words) {
  size_t i = 0;
  while (i < words.size() && IsShellEnvAssignment(words[i])) ++i;
  return Slice(words, i);
}

// A command split at its leading assignments, for rewriting the program's
// words and joining the line again; nullopt when nothing follows them.
struct AssignedCommand {
  Words assignments;
  Words rest;
  std::string base;  // the program's base name
};

std::optional<AssignedCommand> SplitAssignments(std::string_view command) {
  Words words = ShellFields(command);
  size_t first = 0;
  while (first < words.size() && IsShellEnvAssignment(words[first])) ++first;
  // A blank line or one of assignments alone has no program. Past this point rest has at least one
  // word, which rest[0] here and subspan(1) in the Pin functions depend on.
  if (first >= words.size()) return std::nullopt;
  AssignedCommand c;
  c.assignments.assign(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));
  c.rest = Slice(words, first);
  c.base = ShellCommandBase(c.rest[0]);
  return c;
}

PinnedCommand JoinPinned(const Words& assignments, const Words& program) {
  std::string line = JoinShellCommand(program);
  // The shell takes a word quoted as a whole for a program name and not for an assignment, so
  // assignments have their own joiner.
  if (!assignments.empty()) line = JoinEnvAssignments(assignments) + " " + line;
  return PinnedCommand{TrimUnicodeSpace(line), true};
}

// Accepts "option UUID" and "option=UUID". A value that is no UUID does not end the search, so a
// later occurrence can still match.
std::string FindIDAfter(const Words& words, std::string_view option) {
  std::string with_eq = std::string(option) + "=";
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == option && i + 1 < words.size() && IsUUID(words[i + 1])) return words[i + 1];
    if (w.starts_with(with_eq) && IsUUID(std::string_view(w).substr(with_eq.size()))) {
      return w.substr(with_eq.size());
    }
  }
  return "";
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

AgentLaunchInfo RecognizeAgentLaunch(const Words& words) {
  if (words.empty()) return {};
  if (IsShellEnvAssignment(words[0])) {
    // Each call removes one assignment and puts it back in front of the result: "A=1 B=2 codex"
    // gives "A=1 B=2 codex resume --last". Assignments alone end at the empty list and are not
    // recognised.
    AgentLaunchInfo rest = RecognizeAgentLaunch(Slice(words, 1));
    if (rest.recognized) rest.resume_command = JoinEnvAssignments({words[0]}) + " " + rest.resume_command;
    return rest;
  }
  const std::string& program = words[0];
  std::string base = ShellCommandBase(program);
  Words args = Slice(words, 1);
  if (IsViruzProgramName(base)) {
    switch (ViruzSubAgent(base, args)) {
      case AgentKind::Codex: return CodexRule({program, "x", "codex"}, Slice(words, 3));
      case AgentKind::Claude:
        return ResumableRule(AgentKindText(AgentKind::Claude), {program, "x", "claude"}, Slice(words, 3));
      default: return ViruzRule(program, args);
    }
  }
  switch (AgentKindOfProgram(base)) {
    case AgentKind::Codex: return CodexRule({program}, args);
    case AgentKind::Traecli: return TraeRule({program}, args);
    case AgentKind::Claude: return ResumableRule(AgentKindText(AgentKind::Claude), {program}, args);
    default: break;
  }
  if (base == "gemini" || base == "opencode") return GenericRule(base, program, args);
  return {};
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // At the four dash positions only "-" passes, elsewhere only a hexadecimal digit; the UUID's
    // version is not checked.
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

std::string AgentStartSessionID(const Words& words) { return FindIDAfter(words, "--session-id"); }

std::string ClaudeResumeSessionID(std::string_view command) {
  return FindIDAfter(ShellFields(command), "--resume");
}

std::string CodexResumeThreadID(std::string_view command) {
  Words words = ShellFields(command);
  auto it = std::find(words.begin(), words.end(), "resume");
  if (it == words.end()) return "";
  // Options between "resume" and the id are passed over; "resume --last" has no id and gives an
  // empty string.
  for (++it; it != words.end(); ++it) {
    if (IsUUID(*it)) return *it;
  }
  return "";
}

bool IsCodexFamily(std::string_view kind) {
  return InCodexFamily(ParseAgentKind(ToLowerASCII(TrimUnicodeSpace(kind))));
}

// Commands that pick the latest conversation, with "--last" or "--continue", give an empty string,
// since they name no particular one.
std::string ExactAgentResumeCommand(const Session& s) {
  const AgentKind kind = ParseAgentKind(ToLowerASCII(TrimUnicodeSpace(s.LastAgentKind)));
  std::string resume = TrimUnicodeSpace(s.LastAgentResumeCommand);
  if (InClaudeFamily(kind) && !ClaudeResumeSessionID(resume).empty()) return resume;
  if (InCodexFamily(kind) && !CodexResumeThreadID(resume).empty()) return resume;
  return "";
}

PinnedCommand PinResumableAgentCommand(std::string_view command, std::string_view id,
                                       std::string_view kind) {
  PinnedCommand unchanged{std::string(command), false};
  if (!IsUUID(id)) return unchanged;
  auto split = SplitAssignments(command);
  if (!split) return unchanged;
  const Words& rest = split->rest;
  const std::string& base = split->base;
  size_t program_words = 0;
  const AgentKind pinned = ParseAgentKind(kind);
  if (pinned == AgentKind::Viruz) {
    // In "viruz x ..." the arguments belong to the agent that Viruz runs, so the kind "viruz" does
    // not cover it; "viruz x claude" is handled under "claude" below.
    if (!IsViruzProgramName(base) || (rest.size() > 1 && rest[1] == "x")) return unchanged;
    program_words = 1;
  } else if (pinned == AgentKind::Claude) {
    if (AgentKindOfProgram(base) == AgentKind::Claude) {
      program_words = 1;
    } else if (ViruzSubAgent(base, std::span(rest).subspan(1)) == AgentKind::Claude) {
      program_words = 3;
    } else {
      return unchanged;
    }
  } else {
    return unchanged;
  }
  Words out(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(program_words));
  Words args = Slice(rest, program_words);
  Words rewritten;
  bool replaced = false;
  // The first conversation option is replaced where it stands and later ones are dropped: "claude
  // -c --model m --resume old" becomes "claude --resume ID --model m".
  auto put = [&] {
    rewritten.push_back("--resume");
    rewritten.push_back(std::string(id));
    replaced = true;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--continue" || w == "-c") {
      if (!replaced) put();
    } else if (w == "--resume" || w == "-r") {
      if (!replaced) put();
      // The value of "--resume" is optional, so the next word is dropped only if it does not look
      // like an option; "--resume --model m" keeps "--model m".
      if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) ++i;
    } else if (w.starts_with("--resume=")) {
      if (!replaced) put();
    } else if (w == "--session-id") {
      if (!replaced) put();
      if (i + 1 < args.size()) ++i;
    } else if (w.starts_with("--session-id=")) {
      if (!replaced) put();
    } else {
      rewritten.push_back(w);
    }
  }
  if (!replaced) {
    // With no conversation option to replace, the id goes before all arguments, ahead of any
    // prompt.
    rewritten.insert(rewritten.begin(), {"--resume", std::string(id)});
  }
  return JoinPinned(split->assignments, Concat(out, rewritten));
}

PinnedCommand PinCodexResumeCommand(std::string_view command, std::string_view threadID) {
  PinnedCommand unchanged{std::string(command), false};
  if (!IsUUID(threadID)) return unchanged;
  auto split = SplitAssignments(command);
  if (!split) return unchanged;
  Words& rest = split->rest;
  const std::string& base = split->base;
  const bool codex =
      InCodexFamily(AgentKindOfProgram(base)) || ViruzSubAgent(base, std::span(rest).subspan(1)) == AgentKind::Codex;
  if (!codex) return unchanged;
  auto last = std::find(rest.begin(), rest.end(), "--last");
  // Without "--last" there is nothing to narrow: the command may already name a thread or resume
  // none. Otherwise "codex resume --last -m o3" becomes "codex resume ID -m o3".
  if (last == rest.end()) return unchanged;
  *last = std::string(threadID);
  return JoinPinned(split->assignments, rest);
}

std::string AgentKindForCommand(std::string_view command, std::string_view fallback_kind) {
  // Only the kind is wanted here, so the assignments are dropped rather than carried through the
  // recognition.
  AgentLaunchInfo info = RecognizeAgentLaunch(SkipAssignments(ShellFields(command)));
  if (info.recognized) return info.kind;
  std::string fallback = ToLowerASCII(TrimUnicodeSpace(fallback_kind));
  return fallback.empty() ? AgentKindText(AgentKind::Custom) : fallback;
}

bool SessionSupportsWorkspaceSwitch(const Session& s) {
  if (ReportsTurns(ParseAgentKind(ToLowerASCII(TrimUnicodeSpace(s.LastAgentKind))))) return true;
  // The recorded kind did not settle it, so the command that started the agent is examined as
  // well.
  AgentLaunchInfo info = RecognizeAgentLaunch(SkipAssignments(ShellFields(s.LastAgentStartCommand)));
  return info.recognized && ReportsTurns(ParseAgentKind(info.kind));
}

}  // namespace kivo::session
