// Sessions of real shells on the service's shared readers and exit waiters:
// many sessions' output in order and whole, an end seen while others flood,
// and threads that do not grow with the sessions.

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "manager_test_support.h"

namespace kivo::session {
namespace {

using testing::Eventually;
using testing::Marker;
using testing::MarkerCommand;

// Counts the entries of /proc/self/task, where the kernel keeps one directory per thread of this
// process. Returns -1 when the directory cannot be opened.
int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    // readdir also yields "." and "..", which are no threads.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// A terminal and a process that offer the loop nothing to watch: the
// session's reader and exit waiter then take threads of their own.
class UnwatchableTerminal final : public Terminal {
 public:
  // Shares ownership of the real terminal and forwards the four calls below to it; whatever else
  // Terminal offers for watching stays at the base class's answer.
  explicit UnwatchableTerminal(std::shared_ptr<Terminal> inner) : inner_(std::move(inner)) {}
  Error Close() override { return inner_->Close(); }
  Result<size_t> Read(char* buf, size_t len) override { return inner_->Read(buf, len); }
  Error Resize(uint16_t cols, uint16_t rows) override { return inner_->Resize(cols, rows); }
  Result<size_t> Write(std::string_view data) override { return inner_->Write(data); }

 private:
  std::shared_ptr<Terminal> inner_;
};

class UnwatchableProcess final : public Waiter {
 public:
  // Same idea for the process: waiting, the exit code and the group kill still reach the real one.
  explicit UnwatchableProcess(std::shared_ptr<Waiter> inner) : inner_(std::move(inner)) {}
  Error Wait() override { return inner_->Wait(); }
  int ExitCode() const override { return inner_->ExitCode(); }
  void KillProcessGroup() override { inner_->KillProcessGroup(); }

 private:
  std::shared_ptr<Waiter> inner_;
};

class UnwatchableHandle final : public ProcessHandle {
 public:
  // Members are initialised in the order they are declared, so inner_ is already set when the two
  // wrappers are built from it. The parameter itself has been moved from by then and must not be
  // used.
  explicit UnwatchableHandle(std::shared_ptr<ProcessHandle> inner)
      : inner_(std::move(inner)),
        term_(std::make_shared<UnwatchableTerminal>(inner_->GetTerminal())),
        process_(std::make_shared<UnwatchableProcess>(inner_->Process())) {}
  // The wrappers are built once and handed out again on each call, so callers share one object as
  // they would with the plain handle.
  std::shared_ptr<Waiter> Process() override { return process_; }
  std::shared_ptr<Terminal> GetTerminal() override { return term_; }

 private:
  std::shared_ptr<ProcessHandle> inner_;
  std::shared_ptr<Terminal> term_;
  std::shared_ptr<Waiter> process_;
};

// The shell launcher itself, with quiet bash shells: its terminals and
// processes are the ones the shared loop watches (unless unwatchable).
class QuietLauncher final : public Launcher {
 public:
  // The shell is fixed here to a bash that skips its startup files, so nobody's own prompt or
  // aliases get into the compared output.
  QuietLauncher(std::string dir, std::string home) : home_(std::move(home)) {
    shell_.Command = "/bin/bash";
    shell_.Args = {"--norc", "--noprofile", "-i"};
    shell_.Dir = std::move(dir);
  }
  Result<std::shared_ptr<ProcessHandle>> Launch(const Context& ctx, const LaunchEnvironment& env) override {
    // Works on a copy because env is const. The quiet entries go after the caller's, for both the
    // set and the unset names.
    LaunchEnvironment quiet = env;
    const LaunchEnvironment q = testing::QuietEnv(home_);
    quiet.set.insert(quiet.set.end(), q.set.begin(), q.set.end());
    quiet.unset.insert(quiet.unset.end(), q.unset.begin(), q.unset.end());
    auto h = shell_.Launch(ctx, quiet);
    // A failed launch is returned as it is; wrapping comes after this check because it
    // dereferences the handle.
    if (!h || !unwatchable) return h;
    return std::shared_ptr<ProcessHandle>(std::make_shared<UnwatchableHandle>(*h));
  }

  // Read at each launch, so it affects sessions created after it is set and leaves earlier ones
  // watched. Atomic, so a launch on another thread may read it while a test writes it.
  std::atomic<bool> unwatchable{false};

 private:
  ShellLauncher shell_;
  std::string home_;
};

class SharedReaders : public ::testing::Test {
 protected:
  // Builds a manager over a real SQLite store in a temporary directory. The end hook has to be in
  // the options before NewManager takes them, since the tests learn of an ended session through
  // ended_.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/home");
    auto opened = store::SQLite::Open(dir_.path() + "/kivo.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::shared_ptr<Store>(std::move(*opened));
    ManagerOptions options;
    options.OnSessionEnded = ended_.Hook();
    launcher_ = std::make_shared<QuietLauncher>(dir_.path(), dir_.path() + "/home");
    manager_ = NewManager(store_, launcher_, options);
  }
  void TearDown() override {
    // googletest runs TearDown even after a fatal failure in SetUp, so the manager may not exist
    // yet.
    if (manager_) manager_->Shutdown();
  }

  // A failed creation is recorded without stopping the test, because a helper that returns a value
  // cannot use ASSERT. Callers therefore check the returned pointer before using it.
  std::shared_ptr<RuntimeSession> Create(const std::string& name) {
    auto reply = manager_->CreateSession(Context::Background(), name);
    EXPECT_FALSE(reply.err) << reply.err.message();
    return manager_->GetRuntime(reply.session.ID);
  }
  // A failed read looks like empty output, which makes a caller inside Eventually try again
  // instead of stopping.
  std::string Stored(const std::string& id) {
    auto out = store_->Output(Context::Background(), id);
    return out ? *out : "";
  }
  // Gives nothing both when the read fails and when the store has no such record, as the tests
  // treat the two alike.
  std::optional<Session> Record(const std::string& id) {
    auto got = store_->GetSession(Context::Background(), id);
    if (!got || !got->found) return std::nullopt;
    return got->value;
  }

  // Members are destroyed in reverse order: the manager goes first and the directory last, so the
  // database file's directory outlives the fixture's own hold on the store.
  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  testing::EndedRecorder ended_;
  std::shared_ptr<QuietLauncher> launcher_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(SharedReaders, ServeManySessionsOutputInOrderWithNothingLostOrDoubled) {
  constexpr int kSessions = 12;
  // The numbers 1 to 30000 with "\r\n" come to 198894 bytes per session, too much to pass as a
  // single small chunk.
  constexpr int kLines = 30000;
  std::vector<std::shared_ptr<RuntimeSession>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(Create("flow-" + std::to_string(i)));
    ASSERT_NE(sessions.back(), nullptr);
  }
  // All at once, so the readers interleave the sessions' chunks.
  for (auto& rt : sessions) {
    // The shell runs the marker command after seq is done, so once the marker shows, the complete
    // sequence has been written before it.
    ASSERT_FALSE(rt->WriteInput("seq 1 " + std::to_string(kLines) + "; " + MarkerCommand("flow", 20, 22)));
  }
  std::string expected;
  // seq ends its lines with "\n"; the terminal turns each into "\r\n" on output.
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\r\n";
  for (auto& rt : sessions) {
    ASSERT_TRUE(Eventually([&] { return rt->OutputSnapshot().find(Marker("flow", 20, 22)) != std::string::npos; }))
        << rt->ID();
    const std::string out = rt->OutputSnapshot();
    // One search covers loss and order: a missing, swapped or repeated chunk inside the block
    // would keep the whole text from matching.
    const size_t at = out.find(expected);
    ASSERT_NE(at, std::string::npos) << rt->ID();
    // Starting one byte later finds a second copy of the whole block, which the first search would
    // not notice.
    EXPECT_EQ(out.find(expected, at + 1), std::string::npos) << rt->ID();
    // The store got the same bytes, once each, in the same order.
    EXPECT_TRUE(Eventually([&] { return Stored(rt->ID()) == rt->OutputSnapshot(); })) << rt->ID();
  }
}

TEST_F(SharedReaders, SeeASessionEndWhileOtherSessionsFlood) {
  constexpr int kFlooding = 4;
  std::vector<std::shared_ptr<RuntimeSession>> floods;
  for (int i = 0; i < kFlooding; ++i) {
    floods.push_back(Create("flood-" + std::to_string(i)));
    ASSERT_NE(floods.back(), nullptr);
  }
  auto quiet = Create("quiet");
  ASSERT_NE(quiet, nullptr);
  for (auto& rt : floods) {
    // Sends 16,000,000 bytes of "y" without a newline, long enough for the quiet session to end in
    // the meantime.
    ASSERT_FALSE(rt->WriteInput("head -c 16000000 /dev/zero | tr '\\0' y; " + MarkerCommand("flood", 1, 1)));
  }
  // Every flood is under way before the quiet shell leaves.
  for (auto& rt : floods) {
    // More than 1 MiB of 16,000,000 bytes has arrived: the flood is running but has most of its
    // output still to come.
    ASSERT_TRUE(Eventually([&] { return rt->Snapshot().HistorySize > (1 << 20); })) << rt->ID();
  }
  ASSERT_FALSE(quiet->WriteInput("exit 3\r"));
  // The hook must have run before the record is read, or the record could still show a live
  // session.
  ASSERT_TRUE(ended_.WaitFor(quiet->ID()));
  auto rec = Record(quiet->ID());
  ASSERT_TRUE(rec.has_value());
  EXPECT_FALSE(rec->Live);
  // A nonzero code is stored as failed; the thread test below ends a shell with 0 and gets exited.
  EXPECT_EQ(rec->Status, SessionStatus::kFailed);
  EXPECT_EQ(rec->ExitCode, 3);
  for (auto& rt : floods) {
    // The flooding shells return to their prompt, so their sessions stay open and must still
    // deliver everything up to the marker.
    EXPECT_FALSE(rt->Closed()) << rt->ID();
    EXPECT_TRUE(Eventually([&] { return rt->OutputSnapshot().find(Marker("flood", 1, 1)) != std::string::npos; }))
        << rt->ID();
  }
}

TEST_F(SharedReaders, NewSessionsDoNotAddAThreadEach) {
  // The first session starts what is shared (the loop, the store writer, the timers).
  auto first = Create("first");
  ASSERT_NE(first, nullptr);
  // Waiting for real output, not just for the creation, makes sure the shared threads are running
  // before they are counted.
  ASSERT_FALSE(first->WriteInput(MarkerCommand("up", 1, 2)));
  ASSERT_TRUE(Eventually([&] { return first->OutputSnapshot().find(Marker("up", 1, 2)) != std::string::npos; }));
  const int before = ThreadCount();

  // With a thread per session the count would rise by at least 24, far above the allowance of 2
  // below.
  constexpr int kMore = 24;
  std::vector<std::shared_ptr<RuntimeSession>> more;
  for (int i = 0; i < kMore; ++i) {
    more.push_back(Create("more-" + std::to_string(i)));
    ASSERT_NE(more.back(), nullptr);
  }
  for (auto& rt : more) {
    // Makes each session read and deliver output first, so a thread started on first use would be
    // counted too.
    ASSERT_FALSE(rt->WriteInput(MarkerCommand("up", 2, 3)));
    ASSERT_TRUE(Eventually([&] { return rt->OutputSnapshot().find(Marker("up", 2, 3)) != std::string::npos; }));
  }
  // Threads of a moment (a hand-off, a spare reader) leave again.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before + 2; }))
      << "before " << before << ", now " << ThreadCount() << " with " << kMore << " more sessions";

  // Each one still ends when its shell does.
  ASSERT_FALSE(more[0]->WriteInput("exit 0\r"));
  ASSERT_TRUE(ended_.WaitFor(more[0]->ID()));
  auto rec = Record(more[0]->ID());
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Status, SessionStatus::kExited);
}

TEST_F(SharedReaders, LeaveATerminalAndProcessTheyCannotWatchToThreadsOfTheirOwn) {
  // Has to be set before Create, since the launcher decides on wrapping at launch.
  launcher_->unwatchable = true;
  auto watched = Create("watched-elsewhere");
  ASSERT_NE(watched, nullptr);
  ASSERT_FALSE(watched->WriteInput("seq 1 2000; " + MarkerCommand("own", 3, 4)));
  ASSERT_TRUE(Eventually([&] { return watched->OutputSnapshot().find(Marker("own", 3, 4)) != std::string::npos; }));
  // The last two lines of the sequence, adjacent and in order, show that the end of the output was
  // not cut off.
  EXPECT_NE(watched->OutputSnapshot().find("1999\r\n2000\r\n"), std::string::npos);
  ASSERT_FALSE(watched->WriteInput("exit 5\r"));
  ASSERT_TRUE(ended_.WaitFor(watched->ID()));
  auto rec = Record(watched->ID());
  ASSERT_TRUE(rec.has_value());
  // The code passes through the wrapped process, so the session's own waiting thread reported the
  // end.
  EXPECT_EQ(rec->ExitCode, 5);
}

}  // namespace
}  // namespace kivo::session
