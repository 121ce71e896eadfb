/*
 * Keeps a session record's directory and mode in step with what is typed. In shell mode
 * TrackRecoveryLine cuts the input into lines and statements and gives each to ApplyStatement,
 * which moves the directory through ApplyCD or offers the statement as an agent launch. Statements
 * must be applied in order, as each cd starts from the directory the one before it left. In agent
 * mode only an exit word changes the record.
 */
#include "agent/recovery_tracking.h"

#include <array>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "common/timefmt.h"
#include "session/recovery_fields.h"
#include "session/shell_words.h"

namespace kivo::agent {

namespace {

using session::Session;

// The match is exact and depends on case, so "exit now" remains a prompt.
bool IsAgentExitWord(std::string_view line) {
  static constexpr std::array<std::string_view, 4> kExitWords = {"exit", "quit", "/exit", "/quit"};
  for (std::string_view w : kExitWords) {
    if (line == w) return true;
  }
  return false;
}

std::string CurrentDirectory(const Session& record, const session::RecoveryContext& ctx) {
  std::string cwd = TrimUnicodeSpace(record.LastCWD);
  return cwd.empty() ? ctx.default_working_dir : cwd;
}

// args: the words after "cd"; only the first is the target.
void ApplyCD(Session& record, const std::vector<std::string>& args, const session::RecoveryContext& ctx) {
  const std::string target = args.empty() ? session::UserHomeDir() : args.front();
  const std::string current = CurrentDirectory(record, ctx);
  auto next = session::ResolveShellCWD(current, record.LastPrevCWD, target);
  // A target that cannot be resolved leaves both directory fields as they were.
  if (!next || next->empty()) return;
  // The old directory is saved before LastCWD is overwritten. It comes from CurrentDirectory, so a
  // blank LastCWD is recorded as the default directory.
  record.LastPrevCWD = current;
  record.LastCWD = *next;
}

void ApplyStatement(Session& record, const std::string& statement, const session::RecoveryContext& ctx) {
  std::vector<std::string> words = session::ShellFields(statement);
  size_t first = 0;
  while (first < words.size() && session::IsShellEnvAssignment(words[first])) ++first;
  if (first == words.size()) return;
  const std::string program = session::ShellCommandBase(words[first]);
  if (program == "cd") {
    ApplyCD(record, {words.begin() + static_cast<std::ptrdiff_t>(first) + 1, words.end()}, ctx);
    return;
  }
  if (program == "builtin" || program == "command") {
    // Here the target is one word further on: in "builtin cd src", first is 0 and the arguments
    // start at 2. Other uses of these two words change nothing.
    if (first + 1 < words.size() && session::ShellCommandBase(words[first + 1]) == "cd") {
      ApplyCD(record, {words.begin() + static_cast<std::ptrdiff_t>(first) + 2, words.end()}, ctx);
    }
    return;
  }
  (void)session::ApplyAgentLaunchForRecovery(record, statement, ctx);  // false: no agent, nothing changes
}

}  // namespace

void TrackRecoveryLine(Session& record, const std::string& input, const session::RecoveryContext& ctx) {
  const std::string line = TrimUnicodeSpace(input);
  if (line.empty()) return;
  // The mode is read once per input, so statements that follow an agent launch in the same input
  // are still applied as shell statements.
  if (record.LastMode == SessionMode::kAgent) {
    // What is typed into a running agent is its prompt, not a shell line.
    if (IsAgentExitWord(line)) {
      record.LastMode = SessionMode::kShell;
      record.UpdatedAt = Now();
    }
    return;
  }
  if (TrimUnicodeSpace(record.LastCWD).empty()) record.LastCWD = ctx.default_working_dir;
  size_t start = 0;
  // On the last line end equals the size, so start becomes size + 1 and the loop ends. For "cd
  // a\nls", of size 7, start goes from 0 to 5 to 8.
  while (start <= line.size()) {
    size_t end = line.find('\n', start);
    if (end == std::string::npos) end = line.size();
    for (const std::string& statement : session::SplitShellSegments(std::string_view(line).substr(start, end - start))) {
      ApplyStatement(record, statement, ctx);
    }
    start = end + 1;
  }
  record.UpdatedAt = Now();
}

}  // namespace kivo::agent
