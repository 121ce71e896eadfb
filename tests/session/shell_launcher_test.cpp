/*
 * Checks how a shell, its arguments, environment and directory are chosen, and how the launcher
 * runs it on a pseudo-terminal. The rule tests use tables, with MapEnv and a recording lookup in
 * place of the real environment and file system, and start nothing. The others launch real
 * programs and mostly let the shell report on itself: a line typed through Marked is awaited as
 * Mark. Some compare descriptors, children or threads of the whole test process before and after,
 * so a test that leaves one behind can disturb a later one.
 */
#include "session/shell_launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <fstream>
#include <map>
#include <sstream>

#include "pty_test_support.h"

namespace kivo::session {
namespace {

using testing::LiveShell;
using testing::QuietEnv;
using testing::QuietShell;
using testing::ScopedEnv;
using testing::TempDir;

// An absent name gives an empty string, as the lookup has no other way to say "not set"; the rules
// under test therefore see unset and empty alike.
EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  // The map moves into the closure, which then owns it and stays valid after this function
  // returns.
  return [vars = std::move(vars)](const std::string& name) {
    // find rather than [], which would insert missing names and cannot be used on the closure's
    // const copy.
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ResolveInteractiveShell, TakesTheFirstCandidateTheLookupFinds) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> found;  // candidate -> what the lookup answers
    std::string want;
    // The names asked for, in order; it shows that the search stops at the first hit and repeats
    // no name.
    std::vector<std::string> wantTried;
  };
  // SHELL comes first, then bash, sh, zsh and fish, with /bin/sh as the answer when none is found.
  // With SHELL=sh and just zsh present the search asks for sh, bash and zsh: sh is not asked for a
  // second time in its usual place.
  const std::vector<Case> cases = {
      {"SHELL with blanks gives the found path",
       {{"SHELL", "  /usr/bin/zsh \t"}},
       {{"/usr/bin/zsh", "/usr/bin/zsh"}, {"bash", "/usr/bin/bash"}},
       "/usr/bin/zsh",
       {"/usr/bin/zsh"}},
      {"a name is answered with the path found, not the name",
       {{"SHELL", "fish"}},
       {{"fish", "/opt/fish/bin/fish"}},
       "/opt/fish/bin/fish",
       {"fish"}},
      {"unfound SHELL falls through in order",
       {{"SHELL", "/no/such/shell"}},
       {{"zsh", "/usr/bin/zsh"}},
       "/usr/bin/zsh",
       {"/no/such/shell", "bash", "sh", "zsh"}},
      {"nothing found gives /bin/sh",
       {{"SHELL", "nosuch"}},
       {},
       "/bin/sh",
       {"nosuch", "bash", "sh", "zsh", "fish"}},
      {"blank SHELL is skipped", {{"SHELL", "   "}}, {{"bash", "/bin/bash"}}, "/bin/bash", {"bash"}},
      {"a SHELL equal to a later candidate is tried once",
       {{"SHELL", "sh"}},
       {{"zsh", "/bin/zsh"}},
       "/bin/zsh",
       {"sh", "bash", "zsh"}},
      {"a blank lookup answer counts as not found",
       {},
       {{"bash", "  "}, {"sh", "/bin/sh-real"}},
       "/bin/sh-real",
       {"bash", "sh"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> tried;
    // Notes each name before answering, so failed candidates appear in the list too.
    ExecutableLookup look = [&](const std::string& name) -> Result<std::string> {
      tried.push_back(name);
      auto it = c.found.find(name);
      if (it == c.found.end()) return Error::New("not found");
      return it->second;
    };
    // This call fills the list of tried names, so it must come before the comparison of that list.
    EXPECT_EQ(ResolveInteractiveShell(MapEnv(c.env), look), c.want) << c.name;
    EXPECT_EQ(tried, c.wantTried) << c.name;
  }
}

TEST(InteractiveShellArgs, DependOnTheProgramsBaseName) {
  using Args = std::vector<std::string>;
  // The program is trimmed, cut to its base name and compared without regard to case or an ".exe"
  // ending: POWERSHELL.EXE gets the PowerShell argument. The match is on the whole name, so "cmdx"
  // is an ordinary shell, and so is a bare ".exe".
  const std::vector<std::pair<std::string, Args>> cases = {
      {"/usr/bin/bash", {"-i"}},
      {"  /bin/zsh  ", {"-i"}},
      {"/usr/local/bin/pwsh", {"-NoLogo"}},
      {"POWERSHELL.EXE", {"-NoLogo"}},
      {"/opt/PowerShell", {"-NoLogo"}},
      {"pwsh.exe", {"-NoLogo"}},
      {"cmd", {}},
      {"CMD.EXE", {}},
      {"cmdx", {"-i"}},
      {".exe", {"-i"}},
  };
  for (const auto& [program, want] : cases) EXPECT_EQ(InteractiveShellArgs(program), want) << program;
}

TEST(TerminalEnvironment, PutsAUsableTerminalTypeInPlace) {
  using Env = std::vector<std::string>;
  struct Case {
    const char* name;
    Env in;
    Env want;
  };
  // The first TERM entry decides. If it is empty, blank or "dumb" in any case, each TERM entry is
  // removed and one xterm-256color is appended, even when a later entry was usable. If the first
  // is usable, the list stays untouched, including a later "dumb".
  const std::vector<Case> cases = {
      {"dumb is replaced at the end", {"TERM=dumb", "A=1"}, {"A=1", "TERM=xterm-256color"}},
      {"dumb in any case, with blanks", {"B=2", "TERM= DuMb ", "A=1"}, {"B=2", "A=1", "TERM=xterm-256color"}},
      {"first xterm, later dumb: unchanged",
       {"TERM=xterm", "A=1", "TERM=dumb"},
       {"TERM=xterm", "A=1", "TERM=dumb"}},
      {"first dumb, later xterm: every TERM goes",
       {"TERM=dumb", "A=1", "TERM=xterm"},
       {"A=1", "TERM=xterm-256color"}},
      {"empty TERM replaced at the end", {"TERM=", "A=1"}, {"A=1", "TERM=xterm-256color"}},
      {"blank TERM replaced", {"TERM=  ", "A=1"}, {"A=1", "TERM=xterm-256color"}},
      {"missing TERM added", {"A=1", "B=2"}, {"A=1", "B=2", "TERM=xterm-256color"}},
      {"TERMINAL is not TERM", {"TERMINAL=x", "A=1"}, {"TERMINAL=x", "A=1", "TERM=xterm-256color"}},
      {"empty environment", {}, {"TERM=xterm-256color"}},
      {"a usable type stays", {"TERM=screen", "A=1"}, {"TERM=screen", "A=1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(TerminalEnvironment(c.in), c.want) << c.name;
}

TEST(ApplyLaunchEnvironment, RemovesUnsetNamesAndReplacesSetOnes) {
  using Env = std::vector<std::string>;
  struct Case {
    const char* name;
    Env in;
    // The braces in the table give the entries to set first, as NAME=value, and then the names to
    // unset.
    LaunchEnvironment launch;
    Env want;
  };
  // A set entry takes the place of the first entry with its name and the later ones are dropped:
  // B=1, A=1, B=2 with B=x gives B=x, A=1. A name that is both unset and set ends up set. An empty
  // value is kept as a variable and does not remove it.
  const std::vector<Case> cases = {
      {"nothing to do", {"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {"unset drops every entry of the name", {"A=1", "B=2", "A=3"}, {{}, {"A"}}, {"B=2"}},
      {"unset matches whole names only", {"AB=1", "A=2"}, {{}, {"A"}}, {"AB=1"}},
      {"set replaces in place", {"A=1", "B=2", "C=3"}, {{"B=new"}, {}}, {"A=1", "B=new", "C=3"}},
      {"set drops later duplicates", {"B=1", "A=1", "B=2"}, {{"B=x"}, {}}, {"B=x", "A=1"}},
      {"set of a new name is appended", {"A=1"}, {{"K=v"}, {}}, {"A=1", "K=v"}},
      {"set wins over unset of the same name", {"A=1", "K=old"}, {{"K=v"}, {"K"}}, {"A=1", "K=v"}},
      {"empty value kept", {"A=1"}, {{"A="}, {}}, {"A="}},
  };
  for (const Case& c : cases) EXPECT_EQ(ApplyLaunchEnvironment(c.in, c.launch), c.want) << c.name;
}

TEST(LaunchDirectory, PrefersDirThenWorkingDirVariableThenHome) {
  struct Case {
    std::string dir;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // An empty TERMINAL_WORKING_DIR counts as unset and falls through to HOME. With nothing to go by
  // the answer is empty, not an error.
  const std::vector<Case> cases = {
      {"/d", {{"TERMINAL_WORKING_DIR", "/t"}, {"HOME", "/h"}}, "/d"},
      {"", {{"TERMINAL_WORKING_DIR", "/t"}, {"HOME", "/h"}}, "/t"},
      {"", {{"TERMINAL_WORKING_DIR", ""}, {"HOME", "/h"}}, "/h"},
      {"", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LaunchDirectory(c.dir, MapEnv(c.env)), c.want) << c.dir;
}

// A command's output, told apart from the echo of the typed line: the echo
// shows "$(...)" where the output shows its value.
std::string Marked(const std::string& command) { return "echo \"<<$(" + command + ")>>\"\n"; }
// The text Marked's command prints for a given value: Mark("36 120") is "<<36 120>>", while the
// echoed line shows "<<$(stty size)>>" and cannot match.
std::string Mark(const std::string& value) { return "<<" + value + ">>"; }

class RealShells : public ::testing::TestWithParam<const char*> {};

TEST_P(RealShells, StartOnA120By36Window) {
  TempDir home;
  // The parameter is the path of the shell, so each test of this group runs once per shell listed
  // below.
  ShellLauncher l = QuietShell(GetParam(), home.path());
  auto shell = LiveShell::Start(l, QuietEnv(home.path()));
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  (*shell)->Type(Marked("stty size"));
  // stty prints rows before columns, so a window of 120 by 36 reads "36 120".
  EXPECT_TRUE((*shell)->WaitFor(Mark("36 120"))) << (*shell)->Output();
}

TEST_P(RealShells, LeadTheirOwnSessionWithTheTerminalAsControllingTerminal) {
  TempDir home;
  ShellLauncher l = QuietShell(GetParam(), home.path());
  auto shell = LiveShell::Start(l, QuietEnv(home.path()));
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  pid_t pid = (*shell)->pty().ShellPID();
  // A process whose group id and session id equal its own pid leads both, which it needs to take a
  // controlling terminal.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::getsid(pid), pid);
  (*shell)->Type(Marked("ps -o tty= -p $$ >/dev/null && tty"));
  // The number of the terminal changes from run to run, so just the start of its path is matched.
  EXPECT_TRUE((*shell)->WaitFor("<</dev/pts/")) << (*shell)->Output();
}

// Two different shells, so that the checks do not rest on the habits of bash alone.
INSTANTIATE_TEST_SUITE_P(BashAndDash, RealShells, ::testing::Values("/bin/bash", "/bin/dash"));

TEST(ShellLauncher, StartsInTheDirectoryItsRulesChoose) {
  TempDir home, workdir, dir;
  struct Case {
    const char* name;
    std::string dir;
    std::optional<std::string> workingDirVar;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"TERMINAL_WORKING_DIR honoured", "", workdir.path(), workdir.path()},
      {"home without TERMINAL_WORKING_DIR", "", std::nullopt, home.path()},
      {"Dir wins", dir.path(), workdir.path(), dir.path()},
  };
  for (const Case& c : cases) {
    // Changes the environment of the test process, where the launcher looks for its directory. No
    // value removes the variable, so one set by the caller of the tests cannot leak into the
    // second case.
    ScopedEnv w("TERMINAL_WORKING_DIR", c.workingDirVar);
    ScopedEnv h("HOME", home.path());
    ShellLauncher l = QuietShell("/bin/bash", c.dir);
    auto shell = LiveShell::Start(l, QuietEnv(home.path()));
    ASSERT_TRUE(shell.ok()) << c.name << ": " << shell.error().message();
    (*shell)->Type(Marked("pwd"));
    // Each candidate is a different temporary directory, so the printed path tells which rule was
    // applied.
    EXPECT_TRUE((*shell)->WaitFor(Mark(c.want))) << c.name << "\n" << (*shell)->Output();
  }
}

TEST(ShellLauncher, AppliesTheLaunchEnvironmentAndTheTerminalType) {
  TempDir home;
  // Three variables in the parent: one to be removed, one to be replaced and one to pass through
  // unchanged.
  ScopedEnv inherited("KIVO_TEST_INHERITED", "inherited");
  ScopedEnv replaced("KIVO_TEST_REPLACED", "old");
  ScopedEnv kept("KIVO_TEST_KEPT", "kept");
  ShellLauncher l = QuietShell("/bin/bash", home.path());
  LaunchEnvironment env = QuietEnv(home.path());
  env.set.push_back("KIVO_TEST_SET=set value");
  env.set.push_back("KIVO_TEST_REPLACED=new");
  // Asks for a terminal type that the launcher must not accept. The shell still reports
  // xterm-256color, so the terminal type is settled after these entries are applied.
  env.set.push_back("TERM=dumb");
  env.unset.push_back("KIVO_TEST_INHERITED");
  auto shell = LiveShell::Start(l, env);
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  (*shell)->Type(Marked(
      "echo ${KIVO_TEST_INHERITED-none}:$KIVO_TEST_SET:$KIVO_TEST_REPLACED:$KIVO_TEST_KEPT:$TERM"));
  // "none" comes from ${NAME-none}, which the shell uses for an unset variable but not for an
  // empty one, so it proves a real removal.
  EXPECT_TRUE((*shell)->WaitFor(Mark("none:set value:new:kept:xterm-256color"))) << (*shell)->Output();
}

TEST(ShellLauncher, WithoutCommandStartsTheUsersShellInteractively) {
  TempDir home;
  // The blanks check that the value is trimmed before it is used as a path.
  ScopedEnv shellVar("SHELL", " /bin/dash ");
  // Command and Args stay empty, which makes the launcher choose the program from SHELL and add
  // the arguments itself.
  ShellLauncher l;
  l.Dir = home.path();
  auto shell = LiveShell::Start(l, QuietEnv(home.path()));
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  // $0 names the program, and "i" in $- says the shell is interactive.
  (*shell)->Type(Marked("[ \"${-#*i}\" != \"$-\" ] && echo $0 interactive"));
  EXPECT_TRUE((*shell)->WaitFor(Mark("/bin/dash interactive"))) << (*shell)->Output();
}

// Descriptors of this process that a child inherits (those without close-on-exec), by number.
std::map<int, std::string> InheritableDescriptors() {
  std::map<int, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The entries of /proc/self/fd are named after the descriptor numbers.
    int fd = std::stoi(e.path().filename().string());
    // fdinfo holds lines of a key and a value, and the loop below reads such pairs until the key
    // is "flags:" or the input ends.
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    std::string flags;
    while (info >> key >> flags && key != "flags:") {
    }
    // With an error code read_symlink does not throw for a descriptor closed since the listing,
    // such an entry is skipped.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // The kernel prints the flags in octal, hence base 8. The key is checked again because the
    // loop also stops at the end of the input.
    if (key == "flags:" && (std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0 && !ec) out[fd] = target.string();
  }
  return out;
}

TEST(ShellLauncher, GivesTheChildNoDescriptorOfOurs) {
  ShellLauncher l;
  l.Command = "/bin/dash";
  // $$ is the pid of dash, so ls lists the descriptors of the launched shell and not its own. END
  // tells that the listing is complete.
  l.Args = {"-c", "ls -l /proc/$$/fd; echo END"};
  auto shell = LiveShell::Start(l);
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  ASSERT_TRUE((*shell)->WaitFor("END")) << (*shell)->Output();
  // Whatever this process hands down anyway (from whoever started the tests) is
  // not ours; everything else above the terminal's 0, 1 and 2 would be a leak.
  const std::map<int, std::string> inherited = InheritableDescriptors();
  std::istringstream listing((*shell)->Output());
  int seen = 0;
  for (std::string line; std::getline(listing, line);) {
    size_t arrow = line.find(" -> ");
    // Lines without an arrow, such as the total or END, describe no descriptor.
    if (arrow == std::string::npos) continue;
    // In a row ending in "3 -> /dev/null" the number lies between the last blank before the arrow
    // and the arrow itself.
    size_t space = line.rfind(' ', arrow - 1);
    int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
    // Skips the four characters of " -> "; the carriage return from the terminal and quotes that
    // ls may add are then stripped.
    std::string target = line.substr(arrow + 4);
    while (!target.empty() && (target.back() == '\r' || target.back() == '\'')) target.pop_back();
    if (!target.empty() && target.front() == '\'') target.erase(0, 1);
    ++seen;
    // 0, 1 and 2 must be the terminal, whatever this process has at those numbers.
    if (fd <= 2) {
      EXPECT_TRUE(target.starts_with("/dev/pts/")) << line;
      continue;
    }
    auto it = inherited.find(fd);
    // Both number and target must agree, since a leaked descriptor could happen to get a number
    // that is also inherited.
    EXPECT_TRUE(it != inherited.end() && it->second == target) << "leaked: " << line;
  }
  // Guards against a listing that was not understood: with no row parsed, the loop would have
  // passed without checking anything.
  EXPECT_GE(seen, 3) << (*shell)->Output();
}

TEST(ShellLauncher, StartsTheChildWithDefaultSignalsAndAnEmptyMask) {
  // A service ignores SIGPIPE and may block signals on its threads; its shell must not inherit that.
  struct sigaction ignore {}, oldPipe {};
  // An ignored signal stays ignored across exec, unlike one with a handler, so the launcher has to
  // reset it in the child.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  // The blocked set belongs to the calling thread and would also pass through fork and exec to the
  // child.
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  ShellLauncher l;
  l.Command = "/bin/sh";
  // grep reads its own status, which it inherits from the shell. tr turns tabs and newlines into
  // single blanks, so both rows can be matched as one text.
  l.Args = {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status | tr -s '\\t\\n' '  '; echo END"};
  auto shell = LiveShell::Start(l);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  // Checked only after the old mask and handler are back, because a failed ASSERT leaves the test
  // at once and would keep the changed signals for later tests.
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  ASSERT_TRUE((*shell)->WaitFor("END")) << (*shell)->Output();
  // Zero masks in both fields mean that no signal at all is blocked or ignored, not just the two
  // set above.
  EXPECT_NE((*shell)->Output().find("SigBlk: 0000000000000000 SigIgn: 0000000000000000"), std::string::npos)
      << (*shell)->Output();
}

TEST(ShellLauncher, ReportsProgramsAndDirectoriesThatCannotBeUsed) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string command;
    std::string dir;
    std::string wantPrefix;
  };
  // The second case names a directory as its program, which exists but cannot be executed. In the
  // third the program is fine, and the message has to blame the directory instead.
  const std::vector<Case> cases = {
      {"missing program path", "/no/such/program", "", "fork/exec /no/such/program: no such file or directory"},
      {"program that is not executable", dir.path(), "", "fork/exec " + dir.path() + ": permission denied"},
      {"missing directory", "/bin/sh", "/no/such/dir", "chdir /no/such/dir: no such file or directory"},
  };
  // Taken before the first launch, so that a descriptor left open by one of the failures shows up
  // in the final count.
  const int before = testing::OpenDescriptorCount();
  for (const Case& c : cases) {
    ShellLauncher l;
    l.Command = c.command;
    l.Dir = c.dir;
    auto handle = l.Launch(Context::Background(), {});
    ASSERT_FALSE(handle.ok()) << c.name;
    // Compares the whole message, not just its beginning.
    EXPECT_EQ(handle.error().message(), c.wantPrefix) << c.name;
  }
  ShellLauncher unknown;
  // A name without a slash; here just the failure is required, not its text.
  unknown.Command = "kivo-no-such-program-anywhere";
  EXPECT_FALSE(unknown.Launch(Context::Background(), {}).ok());
  EXPECT_EQ(testing::OpenDescriptorCount(), before);
  // Every failed child was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means that this process has no children at all. The call asks about any child, so one
  // left by an earlier test would also fail here.
  EXPECT_EQ(errno, ECHILD);
}

TEST(ShellLauncher, LeavesNoDescriptorOrProcessBehind) {
  TempDir home;
  const int before = testing::OpenDescriptorCount();
  // Declared outside the blocks because the pids are needed after the shells' owners are gone.
  pid_t waited = 0, abandoned = 0;
  {
    ShellLauncher l = QuietShell("/bin/bash", home.path());
    auto shell = LiveShell::Start(l, QuietEnv(home.path()));
    ASSERT_TRUE(shell.ok()) << shell.error().message();
    waited = (*shell)->pty().ShellPID();
    (*shell)->Type("exit 0\n");
    // An exit with 0 makes Wait return no error.
    EXPECT_TRUE((*shell)->waiter().Wait().ok());
    // The end of the reader is awaited as well, so it is finished before the descriptors are
    // counted.
    EXPECT_TRUE((*shell)->WaitReaderEnd().has_value());
  }
  {
    // Nobody waits for this one: dropping the handle ends and reaps it.
    ShellLauncher l = QuietShell("/bin/dash", home.path());
    auto handle = l.Launch(Context::Background(), QuietEnv(home.path()));
    ASSERT_TRUE(handle.ok()) << handle.error().message();
    // Launch returns the general terminal interface; the cast reaches the pid. The temporary
    // pointers end with this line, so they do not keep the shell alive past the block.
    abandoned = std::dynamic_pointer_cast<PtyTerminal>((*handle)->GetTerminal())->ShellPID();
  }
  EXPECT_EQ(testing::OpenDescriptorCount(), before);
  for (pid_t pid : {waited, abandoned}) {
    // -1 with ECHILD says the pid is no longer a child of ours; 0 would mean it still runs, and
    // the pid itself that it had not been reaped.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << pid;
    EXPECT_EQ(errno, ECHILD) << pid;
  }
}

TEST(ShellLauncher, KillsTheShellWhenTheContextEnds) {
  TempDir home;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ShellLauncher l = QuietShell("/bin/bash", home.path());
  auto shell = LiveShell::Start(l, QuietEnv(home.path()), ctx);
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  (*shell)->Type(Marked("echo up"));
  // Cancelling only once the shell has answered makes sure a running shell is killed.
  ASSERT_TRUE((*shell)->WaitFor(Mark("up")));
  cancel();
  Error err = (*shell)->waiter().Wait();
  EXPECT_EQ(err.message(), "signal: killed");
  // Death by a signal leaves no exit code, which is reported as -1.
  EXPECT_EQ((*shell)->waiter().ExitCode(), -1);

  ShellLauncher late = QuietShell("/bin/sh", home.path());
  // The same context has already ended, so the launch must fail with its error instead of starting
  // a shell.
  auto refused = late.Launch(ctx, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(Context::ErrCanceled()));
}


TEST(ShellLauncher, KillsTheShellAtTheContextsDeadlineOrItsParentsCancel) {
  TempDir home;
  struct Case {
    const char* name;
    bool byDeadline;
  };
  for (const Case c : {Case{"deadline", true}, Case{"parent's cancel", false}}) {
    SCOPED_TRACE(c.name);
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    // The deadline starts to run here, before the launch, so the 300 ms must also cover the start
    // of the shell. In the other case ctx is a child with a cancel of its own, which is not called
    // until the end.
    auto [ctx, cancel] = c.byDeadline ? Context::WithTimeout(parent, std::chrono::milliseconds(300))
                                      : Context::WithCancel(parent);
    ShellLauncher l = QuietShell("/bin/bash", home.path());
    auto shell = LiveShell::Start(l, QuietEnv(home.path()), ctx);
    ASSERT_TRUE(shell.ok()) << shell.error().message();
    // The deadline case types nothing, as the kill could come before an answer does.
    if (!c.byDeadline) {
      (*shell)->Type(Marked("echo up"));
      ASSERT_TRUE((*shell)->WaitFor(Mark("up")));
      cancelParent();
    }
    EXPECT_EQ((*shell)->waiter().Wait().message(), "signal: killed");
    // Called after Wait has returned, so these cancels cannot be what killed the shell.
    cancel();
    cancelParent();
  }
}

// Threads of this process, from /proc/self/task.
int ThreadCount() {
  int n = 0;
  // directory_iterator leaves out "." and "..", so each entry is a thread.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(ShellLauncher, AShellBoundToAContextCostsNoThread) {
  TempDir home;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ShellLauncher l = QuietShell("/bin/sh", home.path());
  // Taken after the context and launcher exist, so that just the launches are measured.
  const int before = ThreadCount();
  std::vector<std::shared_ptr<ProcessHandle>> handles;
  for (int i = 0; i < 16; ++i) {
    // Even numbers are bound to ctx and odd ones to the background context, which gives eight of
    // each.
    auto h = l.Launch(i % 2 == 0 ? ctx : Context::Background(), QuietEnv(home.path()));
    ASSERT_TRUE(h.ok()) << h.error().message();
    // Keeps the handles, since dropping one ends its shell and the count would then prove nothing.
    handles.push_back(*h);
  }
  // Threads of earlier tests may leave meanwhile; none is added.
  EXPECT_LE(ThreadCount(), before);
  // Still bound: the context's end kills every shell launched with it.
  cancel();
  // Steps by two to visit the bound shells alone; the others are not ended by the cancel, and
  // waiting for one would hang.
  for (size_t i = 0; i < handles.size(); i += 2) {
    EXPECT_EQ(handles[i]->Process()->Wait().message(), "signal: killed") << i;
  }
}

}  // namespace
}  // namespace kivo::session
