/*
 * Runs real child processes through RunProcess and checks what comes back. A command that cannot
 * be started gives an error; once it has started, its exit code, signal, timeout flag and output
 * are all in the result, even when it was killed. Opts collects the options in a chain and Sh
 * wraps a script for the shell. Some tests change state of this process, such as its environment,
 * signal mask or open descriptors, to see what the child inherits, and put it back before their
 * assertions on the result.
 */
#include "common/process.h"

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/temp_dir.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;

// Options built by assignment: designated initializers that leave fields out
// trip -Wmissing-field-initializers.
struct Opts {
  ProcessOptions o;
  explicit Opts(std::vector<std::string> argv) { o.argv = std::move(argv); }
  Opts& Env(std::vector<std::string> env) {
    o.env = std::move(env);
    return *this;
  }
  Opts& Dir(std::string dir) {
    o.dir = std::move(dir);
    return *this;
  }
  Opts& Stdin(std::string data) {
    o.stdin_data = std::move(data);
    return *this;
  }
  Opts& Timeout(std::chrono::milliseconds t) {
    o.timeout = t;
    return *this;
  }
  // The reference points into this object. That is enough for RunProcess(Opts(...)), where the
  // temporary lives until the call has returned, but it must not be kept any longer.
  operator const ProcessOptions&() const { return o; }  // NOLINT
};

// Returned by value, so the options are copied out before the temporary Opts goes away.
ProcessOptions Sh(const std::string& script) { return Opts({"sh", "-c", script}); }

TEST(ProcessTest, ExitCodesAndOutputs) {
  struct Case {
    const char* script;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"exit 0", 0, "", ""},
      {"exit 3", 3, "", ""},
      {"echo out; echo err >&2; exit 7", 7, "out\n", "err\n"},
      {"printf 'a\\0b'", 0, "a", ""},  // checked by size below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = RunProcess(Sh(c.script));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit_code, c.code);
    EXPECT_EQ(r->signal, 0);
    EXPECT_FALSE(r->timed_out);
    // c_str() cuts the output at its first NUL, because the table's plain C strings cannot hold
    // one; the run after the loop compares all three bytes.
    EXPECT_EQ(r->out.c_str(), std::string(c.out));
    EXPECT_EQ(r->err, c.err);
  }
  auto bin = RunProcess(Sh("printf 'a\\0b'"));
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(bin->out, std::string("a\0b", 3));
}

TEST(ProcessTest, CombinedOutputKeepsTheOrderOfWrites) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo one; echo two >&2; echo three; echo four >&2"};
  // Both streams arrive in out and err stays empty. Read through two separate pipes, the order
  // between the streams would be lost.
  o.combine_output = true;
  auto r = RunProcess(o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(ProcessTest, SignalDeathIsReported) {
  auto r = RunProcess(Sh("kill -TERM $$"));
  ASSERT_TRUE(r.ok());
  // A child ended by a signal has no exit code, so -1 stands in its place and the signal field
  // tells what happened.
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->signal, SIGTERM);
}

TEST(ProcessTest, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream, interleaved.
  auto r = RunProcess(Sh("i=0; while [ $i -lt 2000 ]; do "
                         "echo 0123456789012345678901234567890123456789012345678901234567890123; "
                         "echo abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabc >&2; "
                         "i=$((i+1)); done"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  // A line is 64 characters and a line end here, 63 and a line end on stderr, so about 130,000
  // bytes pass through each pipe. A caller that read one stream to its end first would leave the
  // child blocked on the other, full one.
  EXPECT_EQ(r->out.size(), 2000u * 65);
  EXPECT_EQ(r->err.size(), 2000u * 64);
}

TEST(ProcessTest, StdinIsDelivered) {
  // More than a pipe holds by default on Linux (64 KiB), so the input has to be fed in parts while
  // the child reads.
  std::string big(300000, 'x');
  auto r = RunProcess(Opts({"wc", "-c"}).Stdin(big));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::stoul(r->out), big.size());
  auto cat = RunProcess(Opts({"cat"}).Stdin("line one\nline two\n"));
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->out, "line one\nline two\n");
  // No input: the child sees end of file at once instead of waiting.
  auto none = RunProcess(Opts({"cat"}).Timeout(5s));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->timed_out);
  EXPECT_EQ(none->out, "");
}

TEST(ProcessTest, ChildThatIgnoresItsInputDoesNotHurtTheCaller) {
  // The child exits without reading; writing to its closed pipe must not raise
  // SIGPIPE in this process.
  auto r = RunProcess(Opts({"true"}).Stdin(std::string(1 << 20, 'y')));
  // Input that the child did not take is no error: the result is that of a normal run.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
}

TEST(ProcessTest, EnvironmentAndDirectory) {
  testing::TempDir tmp;
  // The given environment replaces the inherited one and is not added to it: HOME comes out empty,
  // and PATH has to be listed for sh to be found.
  auto r = RunProcess(Opts({"sh", "-c", "echo \"$KIVO_X|$HOME|$(pwd -P)\""})
                          .Env({"KIVO_X=given value", "PATH=/usr/bin:/bin"})
                          .Dir(tmp.path()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // pwd -P prints the path with symbolic links resolved, so the expected path has to be resolved
  // as well.
  std::string real = std::filesystem::canonical(tmp.path()).string();
  EXPECT_EQ(r->out, "given value||" + real + "\n");

  setenv("KIVO_INHERITED_FOR_TEST", "yes", 1);
  auto inherited = RunProcess(Sh("echo $KIVO_INHERITED_FOR_TEST"));
  // Removed before the first ASSERT, so that a failure cannot leave the variable set for later
  // tests.
  unsetenv("KIVO_INHERITED_FOR_TEST");
  ASSERT_TRUE(inherited.ok());
  EXPECT_EQ(inherited->out, "yes\n");
}

TEST(ProcessTest, ProgramIsSearchedInTheGivenPath) {
  testing::TempDir tmp;
  std::string tool = tmp / "kivo-fake-tool";
  ASSERT_TRUE(WriteFileAtomic(tool, "#!/bin/sh\necho fake \"$@\"\n", 0755).ok());
  // The bare name is looked up in the child's PATH, not in this process's own. The search has to
  // pass over the directory that does not exist and go on to the next.
  auto r = RunProcess(
      Opts({"kivo-fake-tool", "a b"}).Env({"PATH=/nonexistent:" + tmp.path() + ":/bin"}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "fake a b\n");
  // Not in this process's PATH.
  EXPECT_FALSE(RunProcess(Opts({"kivo-fake-tool"})).ok());
  // A name with a slash is taken as it is, relative to the child's directory.
  auto rel = RunProcess(Opts({"./kivo-fake-tool", "x"}).Dir(tmp.path()));
  ASSERT_TRUE(rel.ok()) << rel.error().message();
  EXPECT_EQ(rel->out, "fake x\n");
}

TEST(ProcessTest, StartFailuresAreErrors) {
  testing::TempDir tmp;
  std::string not_exec = tmp / "plain.txt";
  ASSERT_TRUE(WriteFileAtomic(not_exec, "data", 0644).ok());
  struct Case {
    Opts opts;
    const char* mention;
  } cases[] = {
      {Opts({"kivo-no-such-program-xyz"}), "kivo-no-such-program-xyz"},
      {Opts({"/nonexistent/bin/tool"}), "/nonexistent/bin/tool"},
      {Opts({not_exec}), "plain.txt"},
      {Opts({"true"}).Dir(tmp / "missing-dir"), "missing-dir"},
      {Opts({}), "no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mention);
    // These failures must come back as errors that name the cause, not as a result with an exit
    // code from a child that never ran the command. The missing directory counts as well, although
    // the program itself exists.
    auto r = RunProcess(c.opts);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.mention), std::string::npos) << r.error().message();
  }
}

TEST(ProcessTest, TimeoutKillsTheWholeGroup) {
  testing::TempDir tmp;
  std::string pidfile = tmp / "grandchild.pid";
  auto start = std::chrono::steady_clock::now();
  // The shell starts a background sleep, notes its process id and then sleeps itself, so at the
  // limit two processes are alive and killing only the direct child would leave one behind.
  auto r = RunProcess(
      Opts({"sh", "-c", "sleep 30 & echo $! > '" + pidfile + "'; echo started; sleep 30"})
          .Timeout(200ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");  // output before the kill is kept
  // Well below the 30 seconds of either sleep, so passing means that the call did not wait for
  // them to run out.
  EXPECT_LT(took, 10s);
  auto text = ReadFile(pidfile);
  ASSERT_TRUE(text.ok());
  pid_t grandchild = std::stoi(*text);
  // The grandchild was killed; it may linger as a zombie only until init reaps it.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::string stat = ReadFile("/proc/" + std::to_string(grandchild) + "/stat").value_or("");
    // An empty text means that the /proc entry is gone. Otherwise the state letter follows the
    // bracket that closes the command name, and Z is a zombie. The loop allows up to 200 * 10 ms =
    // 2 s.
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(ProcessTest, GrandchildHoldingOutputOpenEndsAtTheLimit) {
  // The child exits at once but its background job keeps stdout open.
  auto r = RunProcess(Opts({"sh", "-c", "sleep 30 & exit 4"}).Timeout(200ms));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  // The shell's own exit code is kept even though the run counts as timed out: the wait was for
  // the end of the output, which the background sleep held open.
  EXPECT_EQ(r->exit_code, 4);
}

TEST(ProcessTest, ChildGetsCleanSignalStateAndOwnGroup) {
  // A blocked SIGTERM and an ignored SIGUSR1 here must not reach the child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A signal mask and ignored signals pass through fork and exec, so the child starts clean only
  // if RunProcess resets them.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign{}, old_usr1{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ign, &old_usr1);
  // grep reads its own status, and what it shows was inherited from the shell. The last two output
  // lines are the shell's process group, with ps's padding removed, and its process id.
  auto r = RunProcess(Sh("grep -E '^(SigBlk|SigIgn)' /proc/self/status; "
                         "ps -o pgid= -p $$ | tr -d ' '; echo $$"));
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
  auto ign_at = r->out.find("SigIgn:\t");
  ASSERT_NE(ign_at, std::string::npos);
  // Skips the 8 characters of "SigIgn:" and its tab, then reads 16 hex digits as a 64-bit mask.
  // Signal n is bit n - 1, so with SIGUSR1 as 10 the bit is 0x200.
  unsigned long long ignored = std::stoull(r->out.substr(ign_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGUSR1 - 1)), 0u) << r->out;
  // The child leads its own process group: its group id is its process id.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < r->out.size()) {
    size_t nl = r->out.find('\n', pos);
    lines.push_back(r->out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], lines[lines.size() - 1]);
  // The timeout kills a whole group, so the child's group must not be the one this process belongs
  // to.
  EXPECT_NE(lines.back(), std::to_string(::getpgrp()));
}

TEST(ProcessTest, DescriptorsDoNotLeakIntoTheChild) {
  // Deliberately without O_CLOEXEC, and high enough that ls's own descriptor is not it.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int leaky = ::dup2(opened, 100);
  ::close(opened);
  ASSERT_EQ(leaky, 100);
  // ls writes to a pipe and so prints one name per line; looking for the number between two line
  // ends cannot match part of a longer one.
  auto r = RunProcess(Sh("ls /proc/self/fd"));
  ::close(leaky);
  ASSERT_TRUE(r.ok());
  // ls itself holds one descriptor for the listing; 0, 1 and 2 are the pipes.
  EXPECT_EQ(r->out.find("\n" + std::to_string(leaky) + "\n"), std::string::npos) << r->out;
}

TEST(ProcessTest, LookPathAndEnvironment) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(::access(sh->c_str(), X_OK), 0);
  // A name with a slash is not searched for in PATH and comes back as given.
  EXPECT_EQ(LookPath("/bin/sh").value_or(""), "/bin/sh");
  auto missing = LookPath("kivo-no-such-program-xyz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "exec: \"kivo-no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_FALSE(LookPath("/nonexistent/x").ok());

  setenv("KIVO_ENV_PROBE", "v=1", 1);
  auto env = CurrentEnvironment();
  unsetenv("KIVO_ENV_PROBE");
  // The entry is in NAME=value form, and the "=" within the value is kept. The list was taken
  // while the variable was set and is not changed by unsetenv.
  EXPECT_NE(std::find(env.begin(), env.end(), "KIVO_ENV_PROBE=v=1"), env.end());
}

}  // namespace
}  // namespace kivo
