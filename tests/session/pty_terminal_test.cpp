/*
 * Runs real shells on pseudo-terminals and checks what resizing, reading, writing and closing do
 * as seen from the master side. Apart from one test that opens a terminal without a master, the
 * tests go through LiveShell, whose reader thread collects output until a read fails. A test waits
 * for a marker in that output before it relies on the shell's state. The markers are produced by
 * expansions, so the terminal's echo of a typed line cannot be mistaken for the command's result.
 */
#include "session/pty_terminal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "pty_test_support.h"

namespace kivo::session {
namespace {

using testing::LiveShell;
using testing::QuietEnv;
using testing::QuietShell;
using testing::TempDir;

class ShellTerminal : public ::testing::TestWithParam<const char*> {};

TEST_P(ShellTerminal, ResizeSetsRowsAndColumns) {
  TempDir home;
  ShellLauncher l = QuietShell(GetParam(), home.path());
  auto shell = LiveShell::Start(l, QuietEnv(home.path()));
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  ASSERT_TRUE((*shell)->term().Resize(100, 30).ok());
  (*shell)->Type("echo \"<<$(stty size)>>\"\n");
  // stty prints rows before columns, while Resize takes columns first, so Resize(100, 30) shows up
  // as "30 100".
  EXPECT_TRUE((*shell)->WaitFor("<<30 100>>")) << (*shell)->Output();
}

TEST_P(ShellTerminal, ReadEndsWithAnInputOutputErrorAndTheWaiterReportsTheExit) {
  struct Case {
    const char* line;
    std::string wantError;  // empty: success
    // The shell's exit status, or -1 when a signal ended it.
    int wantCode;
  };
  const std::vector<Case> cases = {
      {"exit 0", "", 0},
      {"exit 3", "exit status 3", 3},
      {"kill -KILL $$", "signal: killed", -1},
      {"kill -HUP $$", "signal: hangup", -1},
  };
  TempDir home;
  for (const Case& c : cases) {
    // Each line ends its shell, so every case needs a new one.
    ShellLauncher l = QuietShell(GetParam(), home.path());
    auto shell = LiveShell::Start(l, QuietEnv(home.path()));
    ASSERT_TRUE(shell.ok()) << shell.error().message();
    (*shell)->Type("echo \"<<$((20+22))>>\"; " + std::string(c.line) + "\n");
    Error err = (*shell)->waiter().Wait();
    EXPECT_EQ(err.message(), c.wantError) << c.line;
    EXPECT_EQ((*shell)->waiter().ExitCode(), c.wantCode) << c.line;
    // A second wait gives the same answer at once.
    EXPECT_EQ((*shell)->waiter().Wait().message(), c.wantError) << c.line;

    // Output written before the end is still read, then the read reports
    // what Linux answers once the shell's side is gone: an input/output error.
    auto end = (*shell)->WaitReaderEnd();
    ASSERT_TRUE(end.has_value()) << c.line;
    EXPECT_FALSE(end->Is(ErrEOF())) << c.line;
    EXPECT_EQ(end->message(), "read /dev/ptmx: input/output error") << c.line;
    // The reader stores its last output before it records its end, so after WaitReaderEnd this
    // text is complete. The echoed line holds "$((20+22))"; only the executed echo yields 42.
    EXPECT_NE((*shell)->Output().find("<<42>>"), std::string::npos) << (*shell)->Output();
  }
}

INSTANTIATE_TEST_SUITE_P(BashAndDash, ShellTerminal, ::testing::Values("/bin/bash", "/bin/dash"));

TEST(PtyTerminal, CloseWakesABlockedReaderAndHangsUpTheShell) {
  TempDir home;
  ShellLauncher l = QuietShell("/bin/bash", home.path());
  auto shell = LiveShell::Start(l, QuietEnv(home.path()));
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  (*shell)->Type("echo \"<<$((1+1))>>\"\n");
  ASSERT_TRUE((*shell)->WaitFor("<<2>>"));

  // Nothing more is printed, so the reader thread ends up waiting in Read.
  ASSERT_TRUE(testing::WaitBlockedInPoll((*shell)->readerTid()));
  ASSERT_TRUE((*shell)->term().Close().ok());
  auto end = (*shell)->WaitReaderEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->Is(ErrClosedPipe())) << end->message();
  EXPECT_FALSE((*shell)->waiter().Wait().ok());  // the hang-up ended it

  // Closing twice is reported, not ignored; LiveShell's destructor closes once more and drops that
  // result.
  EXPECT_EQ((*shell)->term().Close().message(), "invalid argument");
  char buf[8];
  EXPECT_TRUE((*shell)->term().Read(buf, sizeof buf).error().Is(ErrClosedPipe()));
  EXPECT_TRUE((*shell)->term().Write("x").error().Is(ErrClosedPipe()));
  EXPECT_TRUE((*shell)->term().Resize(80, 24).Is(ErrClosedPipe()));
  EXPECT_EQ((*shell)->pty().TerminateForegroundProcess(Context::Background()).message(),
            "终端进程信息不可用");
}

// Open accepts an empty descriptor, so even the first Close has nothing to close and reports it.
TEST(PtyTerminal, WithoutAMasterCloseFailsWithInvalidArgument) {
  auto t = PtyTerminal::Open(UniqueFd(), 1);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ((*t)->Close().message(), "invalid argument");
  char buf[1];
  EXPECT_TRUE((*t)->Read(buf, 1).error().Is(ErrClosedPipe()));
}

TEST(PtyTerminal, WriteDeliversEverythingWhenTheTerminalBufferFills) {
  // Far more than the terminal's input buffer holds: the writes come back short
  // or would block, and Write carries on until every byte is taken.
  constexpr size_t kSize = 1 << 20;
  ShellLauncher l;
  l.Command = "/bin/sh";
  // Without -icanon, the terminal would hold input back for a newline that never comes; without
  // -echo, the x's would flood the output. The marker follows stty, so writing starts only with
  // both modes set.
  l.Args = {"-c", "stty -icanon -echo; echo \"<<$((1+1))>>\"; head -c " + std::to_string(kSize) +
                      " | wc -c; sleep 100"};
  auto shell = LiveShell::Start(l);
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  ASSERT_TRUE((*shell)->WaitFor("<<2>>")) << (*shell)->Output();
  auto n = (*shell)->term().Write(std::string(kSize, 'x'));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, kSize);
  // The count from wc, 1048576, proves arrival in the shell; n alone only shows what Write
  // reported.
  EXPECT_TRUE((*shell)->WaitFor(std::to_string(kSize))) << (*shell)->Output();
}

TEST(PtyTerminal, CloseWakesABlockedWriter) {
  // A shell that never reads: the writer fills the buffer and waits.
  ShellLauncher l;
  l.Command = "/bin/sh";
  l.Args = {"-c", "stty -icanon -echo; echo \"<<$((1+1))>>\"; exec sleep 100"};
  auto shell = LiveShell::Start(l);
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  ASSERT_TRUE((*shell)->WaitFor("<<2>>")) << (*shell)->Output();
  // Needs no lock: the writer sets it and the test reads it only after join. The thread id is
  // polled while the writer runs, hence the atomic.
  std::optional<Error> written;
  std::atomic<pid_t> writerTid{0};
  std::thread writer([&] {
    writerTid = ::gettid();
    written = (*shell)->term().Write(std::string(1 << 20, 'x')).error();
  });
  while (writerTid == 0) std::this_thread::yield();
  ASSERT_TRUE(testing::WaitBlockedInPoll(writerTid));
  ASSERT_TRUE((*shell)->term().Close().ok());
  writer.join();
  ASSERT_TRUE(written.has_value());
  // The error is expected even though the terminal had already taken part of the text.
  EXPECT_TRUE(written->Is(ErrClosedPipe())) << written->message();
}

}  // namespace
}  // namespace kivo::session
