#pragma once
// Helpers of the Manager tests: real bash shells on real pseudo-terminals, the
// real SQLite store in a temporary folder, and thin wrappers around both that
// record or hold up what passes through them.

#include <dirent.h>
#include <signal.h>
#include <cerrno>
#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/event_loop.h"
#include "session/manager.h"
#include "session/shell_launcher.h"
#include "session/shell_process.h"
#include "session/pty_test_support.h"
#include "store/sqlite_store.h"

namespace kivo::session {

// Reaches into the Manager's lifecycle lock to see when Retire waits for it,
// and into its lock over the rest to see whether someone holds it.
struct ManagerTestPeer {
  static int RetireWaiting(Manager& m) { return m.lifecycle_.WritersWaiting(); }
  static bool StateLockFree(Manager& m) {
    if (!m.mu_.try_lock_shared()) return false;
    m.mu_.unlock_shared();
    return true;
  }
};

}  // namespace kivo::session

namespace kivo::session::testing {

// Waits for a condition that the code under test makes true eventually; the
// patience only guards against a hang.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// A one-way gate that a wrapped call waits at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Marks arrival, then waits for Open.
  void Pass() {
    std::unique_lock<std::mutex> lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lk, kPatience, [&] { return open_; });
  }
  bool WaitArrived(int n = 1) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

// The Terminal of a real shell that also records every write.
class RecordingTerminal final : public Terminal {
 public:
  explicit RecordingTerminal(std::shared_ptr<Terminal> inner) : inner_(std::move(inner)) {}
  Error Close() override { return inner_->Close(); }
  Result<size_t> Read(char* buf, size_t len) override { return inner_->Read(buf, len); }
  // Reads pass through unchanged, so the shell's own readiness serves them.
  bool WatchOutput(EventLoop& loop, std::function<ReadTurn()> ready) override {
    return inner_->WatchOutput(loop, std::move(ready));
  }
  void ResumeOutput() override { inner_->ResumeOutput(); }
  Error Resize(uint16_t cols, uint16_t rows) override { return inner_->Resize(cols, rows); }
  Result<size_t> Write(std::string_view data) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      writes_.emplace_back(data);
    }
    if (Gate* gate = writeGate.load()) gate->Pass();
    if (failWrites) return Error::New("write refused by test");
    return inner_->Write(data);
  }
  // Later writes are recorded but fail, as on a terminal that went away.
  std::atomic<bool> failWrites{false};
  // When set, every write waits at the gate first (after it is recorded).
  std::atomic<Gate*> writeGate{nullptr};
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lk(mu_);
    return writes_;
  }

 private:
  std::shared_ptr<Terminal> inner_;
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// The shell's real waiter, except that something else reaps the shell first:
// the wait then fails without any exit status.
class ReapedElsewhere final : public Waiter {
 public:
  explicit ReapedElsewhere(std::shared_ptr<Waiter> inner) : inner_(std::move(inner)) {}
  Error Wait() override {
    if (auto* shell = dynamic_cast<ShellProcess*>(inner_.get())) {
      int status = 0;
      while (::waitpid(shell->PID(), &status, 0) < 0 && errno == EINTR) {
      }
    }
    return inner_->Wait();
  }
  int ExitCode() const override { return inner_->ExitCode(); }
  void KillProcessGroup() override { inner_->KillProcessGroup(); }
  bool WatchExit(EventLoop& loop, std::function<void()> exited) override {
    return inner_->WatchExit(loop, std::move(exited));
  }

 private:
  std::shared_ptr<Waiter> inner_;
};

class RecordingHandle final : public ProcessHandle {
 public:
  RecordingHandle(std::shared_ptr<ProcessHandle> inner, bool reapedElsewhere = false)
      : inner_(std::move(inner)),
        term_(std::make_shared<RecordingTerminal>(inner_->GetTerminal())),
        waiter_(reapedElsewhere ? std::make_shared<ReapedElsewhere>(inner_->Process()) : inner_->Process()) {}
  std::shared_ptr<Waiter> Process() override { return waiter_; }
  std::shared_ptr<Terminal> GetTerminal() override { return term_; }
  std::shared_ptr<RecordingTerminal> term() { return term_; }

 private:
  std::shared_ptr<ProcessHandle> inner_;
  std::shared_ptr<RecordingTerminal> term_;
  std::shared_ptr<Waiter> waiter_;
};

// Launches quiet bash shells (no start-up files, prompt "$ ") and keeps every
// handle, the launch environments and, on request, fails or holds up a launch.
class TestLauncher final : public Launcher {
 public:
  explicit TestLauncher(std::string dir, std::string home) : home_(std::move(home)) {
    shell_.Command = "/bin/bash";
    shell_.Args = {"--norc", "--noprofile", "-i"};
    shell_.Dir = std::move(dir);
  }

  Result<std::shared_ptr<ProcessHandle>> Launch(const Context& ctx, const LaunchEnvironment& env) override {
    std::function<void()> before;
    {
      std::lock_guard<std::mutex> lk(mu_);
      envs_.push_back(env);
      before = beforeLaunch;
      if (fail) return Error::New("launch refused by test");
    }
    if (before) before();
    LaunchEnvironment quiet = env;
    for (const auto& kv : QuietEnv(home_).set) quiet.set.push_back(kv);
    for (const auto& name : QuietEnv(home_).unset) quiet.unset.push_back(name);
    auto h = shell_.Launch(ctx, quiet);
    if (!h) return h.error();
    auto rec = std::make_shared<RecordingHandle>(*h, reapedElsewhere);
    std::lock_guard<std::mutex> lk(mu_);
    handles_.push_back(rec);
    return std::shared_ptr<ProcessHandle>(rec);
  }

  const ShellLauncher& shell() const { return shell_; }
  int Launches() {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int>(handles_.size());
  }
  std::shared_ptr<RecordingTerminal> TerminalAt(size_t i) {
    std::lock_guard<std::mutex> lk(mu_);
    return i < handles_.size() ? handles_[i]->term() : nullptr;
  }
  // The shell's process id, 0 when unknown.
  pid_t PidAt(size_t i) {
    std::lock_guard<std::mutex> lk(mu_);
    if (i >= handles_.size()) return 0;
    auto proc = std::dynamic_pointer_cast<ShellProcess>(handles_[i]->Process());
    return proc ? proc->PID() : 0;
  }
  LaunchEnvironment Env(size_t i) {
    std::lock_guard<std::mutex> lk(mu_);
    return i < envs_.size() ? envs_[i] : LaunchEnvironment{};
  }

  bool fail = false;
  bool reapedElsewhere = false;        // the shells' waits fail: see ReapedElsewhere
  std::function<void()> beforeLaunch;  // runs on the launching thread

 private:
  ShellLauncher shell_;
  std::string home_;
  std::mutex mu_;
  std::vector<std::shared_ptr<RecordingHandle>> handles_;
  std::vector<LaunchEnvironment> envs_;
};

// Every operation goes to another store; a test overrides what it changes,
// and the batch write can be held up or made to fail.
class ForwardingStore : public Store {
 public:
  explicit ForwardingStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}

  std::function<Error()> beforeBatch;

  Error AppendOutput(const Context& c, const std::string& id, int64_t seq, const std::string& d) override {
    return inner_->AppendOutput(c, id, seq, d);
  }
  Error CreateQuickCommand(const Context& c, const QuickCommand& q) override {
    return inner_->CreateQuickCommand(c, q);
  }
  Error CreateSession(const Context& c, const Session& s) override { return inner_->CreateSession(c, s); }
  Error DeactivateLarkContactBinding(const Context& c, const std::string& id) override {
    return inner_->DeactivateLarkContactBinding(c, id);
  }
  Error DeleteAllSessions(const Context& c) override { return inner_->DeleteAllSessions(c); }
  Error DeleteQuickCommand(const Context& c, const std::string& id) override {
    return inner_->DeleteQuickCommand(c, id);
  }
  Error DeleteSession(const Context& c, const std::string& id) override { return inner_->DeleteSession(c, id); }
  Result<Found<LarkContactBinding>> GetLarkContactBinding(const Context& c, const std::string& id) override {
    return inner_->GetLarkContactBinding(c, id);
  }
  Result<Found<Session>> GetSession(const Context& c, const std::string& id) override {
    return inner_->GetSession(c, id);
  }
  Result<std::vector<QuickCommand>> ListQuickCommands(const Context& c) override {
    return inner_->ListQuickCommands(c);
  }
  Result<std::vector<Session>> ListSessions(const Context& c) override { return inner_->ListSessions(c); }
  Result<std::string> Output(const Context& c, const std::string& id) override { return inner_->Output(c, id); }
  Error UpdateSession(const Context& c, const Session& s) override { return inner_->UpdateSession(c, s); }
  Error UpsertLarkContactBinding(const Context& c, const LarkContactBinding& b) override {
    return inner_->UpsertLarkContactBinding(c, b);
  }
  Error WriteBatch(const Context& c, const StoreBatch& batch) override {
    if (beforeBatch) {
      if (Error err = beforeBatch()) return err;
    }
    return inner_->WriteBatch(c, batch);
  }

 protected:
  std::shared_ptr<Store> inner_;
};

// The real SQLite store with hooks in front of some of its operations.
class HookedStore final : public Store {
 public:
  explicit HookedStore(std::unique_ptr<store::SQLite> inner) : inner_(std::move(inner)) {}

  std::function<Error(const Session&)> onCreateSession;
  std::function<void(const std::string&)> onGetSession;
  std::function<void(const std::string&)> onDeleteSession;
  std::function<void(const Session&)> onUpdateSession;

  Error AppendOutput(const Context& ctx, const std::string& id, int64_t seq, const std::string& data) override {
    return inner_->AppendOutput(ctx, id, seq, data);
  }
  Error CreateQuickCommand(const Context& ctx, const QuickCommand& q) override {
    return inner_->CreateQuickCommand(ctx, q);
  }
  Error CreateSession(const Context& ctx, const Session& s) override {
    if (onCreateSession) {
      if (auto err = onCreateSession(s)) return err;
    }
    return inner_->CreateSession(ctx, s);
  }
  Error DeactivateLarkContactBinding(const Context& ctx, const std::string& id) override {
    return inner_->DeactivateLarkContactBinding(ctx, id);
  }
  Error DeleteAllSessions(const Context& ctx) override { return inner_->DeleteAllSessions(ctx); }
  Error DeleteQuickCommand(const Context& ctx, const std::string& id) override {
    return inner_->DeleteQuickCommand(ctx, id);
  }
  Error DeleteSession(const Context& ctx, const std::string& id) override {
    if (onDeleteSession) onDeleteSession(id);
    return inner_->DeleteSession(ctx, id);
  }
  Result<Found<LarkContactBinding>> GetLarkContactBinding(const Context& ctx, const std::string& id) override {
    return inner_->GetLarkContactBinding(ctx, id);
  }
  Result<Found<Session>> GetSession(const Context& ctx, const std::string& id) override {
    if (onGetSession) onGetSession(id);
    return inner_->GetSession(ctx, id);
  }
  Result<std::vector<QuickCommand>> ListQuickCommands(const Context& ctx) override {
    return inner_->ListQuickCommands(ctx);
  }
  Result<std::vector<Session>> ListSessions(const Context& ctx) override { return inner_->ListSessions(ctx); }
  Result<std::string> Output(const Context& ctx, const std::string& id) override { return inner_->Output(ctx, id); }
  Error UpdateSession(const Context& ctx, const Session& s) override {
    if (onUpdateSession) onUpdateSession(s);
    return inner_->UpdateSession(ctx, s);
  }
  Error UpsertLarkContactBinding(const Context& ctx, const LarkContactBinding& b) override {
    return inner_->UpsertLarkContactBinding(ctx, b);
  }
  // The real store's transaction, unless a hook must see each record write.
  Error WriteBatch(const Context& ctx, const StoreBatch& batch) override {
    if (onUpdateSession) return Store::WriteBatch(ctx, batch);
    return inner_->WriteBatch(ctx, batch);
  }

 private:
  std::unique_ptr<store::SQLite> inner_;
};

// Session ids the session-ended hook was called with.
class EndedRecorder {
 public:
  SessionHook Hook() {
    return [this](const std::string& id) {
      std::lock_guard<std::mutex> lk(mu_);
      ids_.push_back(id);
      cv_.notify_all();
    };
  }
  int Count(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int>(std::count(ids_.begin(), ids_.end(), id));
  }
  bool WaitFor(const std::string& id) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return std::count(ids_.begin(), ids_.end(), id) > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
};

// Collects everything a subscriber receives until its queue closes.
class Viewer {
 public:
  explicit Viewer(std::shared_ptr<Subscription> sub) : sub_(std::move(sub)) {
    thread_ = std::thread([this] {
      while (auto ev = sub_->Next()) {
        std::lock_guard<std::mutex> lk(mu_);
        events_.push_back(*ev);
        if (ev->Type == kEventOutput) text_ += ev->Data;
        cv_.notify_all();
      }
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  ~Viewer() {
    sub_->Queue()->Close();
    thread_.join();
  }
  bool WaitText(const std::string& needle) {
    std::unique_lock<std::mutex> lk(mu_);
    // Only the text that arrived since the last look is searched (with the
    // needle's length of overlap), so a flood does not hold up the pump.
    size_t from = 0;
    return cv_.wait_for(lk, kPatience, [&] {
      if (text_.find(needle, from) != std::string::npos) return true;
      from = text_.size() >= needle.size() ? text_.size() - needle.size() + 1 : 0;
      return false;
    });
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return closed_; });
  }
  std::string Text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }
  std::vector<RuntimeEvent> Events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  Subscription& sub() { return *sub_; }

 private:
  std::shared_ptr<Subscription> sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::vector<RuntimeEvent> events_;
  bool closed_ = false;
  std::thread thread_;
};

// True once no process has this id (an ended child that was reaped).
inline bool ProcessGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Children of this process that have ended but were never waited for.
inline std::vector<pid_t> ZombieChildren() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    // A process may vanish while it is looked at: read with plain calls.
    std::string stat;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
      char buf[512];
      size_t n = std::fread(buf, 1, sizeof buf, f);
      stat.assign(buf, n);
      std::fclose(f);
    }
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && state == 'Z') out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Sequence numbers of a session's stored output chunks, in order.
inline std::vector<int64_t> StoredSeqs(const std::string& dbPath, const std::string& sessionID) {
  std::vector<int64_t> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << dbPath;
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT seq FROM session_output_chunks WHERE session_id = ? ORDER BY seq", -1, &st,
                     nullptr);
  sqlite3_bind_text(st, 1, sessionID.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// A folder, a database and a launcher for one test; Manager() builds a Manager
// on them (call it again after Reset() for a "restart" on the same database).
class ManagerEnv {
 public:
  ManagerEnv() {
    home_ = dir_.path() + "/home";
    work_ = dir_.path() + "/work";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(work_);
    launcher = std::make_shared<TestLauncher>(work_, home_);
    OpenStore();
  }
  ~ManagerEnv() { Reset(); }

  void OpenStore() {
    auto opened = store::SQLite::Open(dbPath());
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (opened) store = std::make_shared<HookedStore>(std::move(*opened));
  }

  std::shared_ptr<Manager> Make(ManagerOptions options = {}) {
    options.OnSessionEnded = ended.Hook();
    manager = NewManager(store, launcher, options);
    // Agent sessions create their workspace: keep it inside the test's folder.
    manager->SetDefaultWorkspaceDir(work_ + "/workspace");
    return manager;
  }

  // The service stops: its sessions are left live in the store.
  void Reset() {
    if (manager) manager->Shutdown();
    manager.reset();
  }

  std::string dbPath() const { return dir_.path() + "/kivo.db"; }
  const std::string& root() const { return dir_.path(); }
  const std::string& work() const { return work_; }
  const std::string& home() const { return home_; }

  std::shared_ptr<TestLauncher> launcher;
  std::shared_ptr<HookedStore> store;
  std::shared_ptr<Manager> manager;
  EndedRecorder ended;

 private:
  TempDir dir_;
  std::string home_;
  std::string work_;
};

// Types a command whose output proves it ran: the marker appears only in the
// result, never in the echo of the typed line (the shell computes it).
inline std::string MarkerCommand(const std::string& tag, int a, int b) {
  return "echo " + tag + "-$((" + std::to_string(a) + "+" + std::to_string(b) + "))\r";
}
inline std::string Marker(const std::string& tag, int a, int b) { return tag + "-" + std::to_string(a + b); }

}  // namespace kivo::session::testing
