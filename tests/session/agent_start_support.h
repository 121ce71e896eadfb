#pragma once
// Helpers of the agent start, restart and workspace tests: fake agent CLIs
// (shell scripts first on PATH under the real programs' names), real shells
// whose terminals can stop their foreground job, an in-process renderer that
// answers snapshot requests with the screen the fake printed, and an agent
// integration that records what a typed line starts.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/strings.h"
#include "manager_test_support.h"
#include "screen/terminal_controls.h"
#include "session/agent_launch.h"
#include "session/shell_words.h"
#include "session/snapshot_source.h"

namespace kivo::session::testing {

// How a fake agent behaves.
enum class FakeBehaviour {
  Obeys,         // ends on SIGINT, like an agent that quits on Ctrl-C
  QuitsCleanly,  // catches SIGINT and exits with status 0, as the real agents do
  OnlyKill,      // ignores SIGINT and SIGTERM: only SIGKILL ends it
  Menu,          // shows an arrow-key question that never goes away, ignores input
  // shows the question for a while (menuSeconds), then its composer
  MenuThenComposer,
};

// A folder of fake agents, put first on the PATH of every session shell.
// Each prints "<name> fake pid=<pid>" first, then its composer; every line
// typed into the composer is answered with "<name> got: <line>".
class FakeAgents {
 public:
  explicit FakeAgents(std::string dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }

  void Write(const std::string& name, FakeBehaviour behaviour, int menuSeconds = 2) {
    std::string traps;
    if (behaviour == FakeBehaviour::OnlyKill) traps = "trap '' INT TERM\n";
    if (behaviour == FakeBehaviour::QuitsCleanly) traps = "trap 'exit 0' INT\n";
    const std::string menu =
        "printf 'Do you want to continue?\\r\\n\\342\\235\\257 Yes\\r\\n  No\\r\\n"
        "Enter to confirm \\302\\267 Esc to cancel'\n";
    // A line pasted in bracketed-paste mode is answered without its markers.
    const std::string composerLoop =
        "esc=$(printf '\\033')\n"
        "while :; do\n  printf '%s' \"$composer\"\n  IFS= read -r line || exit 0\n"
        "  line=${line#\"${esc}[200~\"}\n  line=${line%\"${esc}[201~\"}\n"
        "  printf '%s got: %s\\r\\n' \"$name\" \"$line\"\ndone\n";
    std::string body;
    switch (behaviour) {
      case FakeBehaviour::Menu:
        body = menu + "while :; do IFS= read -r line || exit 0; done\n";
        break;
      case FakeBehaviour::MenuThenComposer:
        body = menu + "sleep " + std::to_string(menuSeconds) + "\nprintf '\\r\\nanswered\\r\\n'\n" + composerLoop;
        break;
      default:
        body = composerLoop;
    }
    const std::string script = "#!/bin/sh\n" + traps + "name=" + name + "\ncomposer='" + Composer(name) +
                               "'\nprintf '%s fake pid=%s\\r\\n' \"$name\" \"$$\"\n" + body;
    // Replaced, never rewritten in place: a fake that runs keeps reading its own file.
    const std::string path = dir_ + "/" + name;
    const std::string next = path + ".next";
    std::ofstream(next) << script;
    ::chmod(next.c_str(), 0755);
    std::filesystem::rename(next, path);
  }

  const std::string& dir() const { return dir_; }

  // The pid the fake of that name printed last in the given output; 0 when none.
  static pid_t LastPid(const std::string& output, const std::string& name) {
    const std::string key = name + " fake pid=";
    size_t at = output.rfind(key);
    if (at == std::string::npos) return 0;
    return static_cast<pid_t>(std::atoi(output.c_str() + at + key.size()));
  }

 private:
  // Each agent's prompt mark, as its screen shows it.
  static std::string Composer(const std::string& name) {
    if (name == "claude") return "\xE2\x9D\xAF ";  // ❯
    return "\xE2\x80\xBA ";                        // ›
  }
  std::string dir_;
};

// A real shell's terminal that records every write and passes the foreground
// stop through, counting the stops.
class ControlledTerminal final : public Terminal, public ForegroundProcessController {
 public:
  explicit ControlledTerminal(std::shared_ptr<Terminal> inner) : inner_(std::move(inner)) {}
  Error Close() override {
    Release();
    return inner_->Close();
  }
  Result<size_t> Read(char* buf, size_t len) override {
    auto n = inner_->Read(buf, len);
    // A held chunk reaches the session only once the test lets it go.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !holding_; });
    return n;
  }
  Error Resize(uint16_t cols, uint16_t rows) override { return inner_->Resize(cols, rows); }
  Result<size_t> Write(std::string_view data) override {
    auto n = inner_->Write(data);
    std::lock_guard<std::mutex> lk(mu_);
    writes_.emplace_back(data);
    if (!holdAfter_.empty() && data.find(holdAfter_) != std::string_view::npos) {
      holdAfter_.clear();
      holding_ = true;
      cv_.notify_all();
    }
    return n;
  }
  // Once a write holding needle has been made, the output read from then on
  // is held back until Release.
  void HoldOutputAfterWriting(const std::string& needle) {
    std::lock_guard<std::mutex> lk(mu_);
    holdAfter_ = needle;
  }
  bool WaitHolding() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  ForegroundProcessController* ForegroundControl() override { return this; }
  Error TerminateForegroundProcess(const Context& ctx) override {
    ++stops_;
    ForegroundProcessController* control = inner_->ForegroundControl();
    return control != nullptr ? control->TerminateForegroundProcess(ctx) : Error::New("no control");
  }
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lk(mu_);
    return writes_;
  }
  // Everything written, in one text.
  std::string Written() {
    std::string all;
    for (const auto& w : Writes()) all += w;
    return all;
  }
  int Stops() const { return stops_; }

 private:
  std::shared_ptr<Terminal> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
  std::string holdAfter_;
  bool holding_ = false;
  std::atomic<int> stops_{0};
};

class ControlledHandle final : public ProcessHandle {
 public:
  ControlledHandle(std::shared_ptr<ProcessHandle> inner, bool control) : inner_(std::move(inner)) {
    if (control) {
      controlled_ = std::make_shared<ControlledTerminal>(inner_->GetTerminal());
    } else {
      plain_ = std::make_shared<RecordingTerminal>(inner_->GetTerminal());
    }
  }
  std::shared_ptr<Waiter> Process() override { return inner_->Process(); }
  std::shared_ptr<Terminal> GetTerminal() override {
    if (controlled_) return controlled_;
    return plain_;
  }
  // Null for a terminal without foreground control.
  std::shared_ptr<ControlledTerminal> controlled() { return controlled_; }
  std::string Written() {
    if (controlled_) return controlled_->Written();
    std::string all;
    for (const auto& w : plain_->Writes()) all += w;
    return all;
  }

 private:
  std::shared_ptr<ProcessHandle> inner_;
  std::shared_ptr<ControlledTerminal> controlled_;
  std::shared_ptr<RecordingTerminal> plain_;
};

// Quiet bash shells with the fake agents first on PATH. The foreground stop's
// steps are the given ones, short so that tests never wait seconds.
class AgentLauncher final : public Launcher {
 public:
  AgentLauncher(std::string dir, std::string home, std::string fakeBin, ForegroundStopTiming stop)
      : home_(std::move(home)), fakeBin_(std::move(fakeBin)) {
    shell_.Command = "/bin/bash";
    shell_.Args = {"--norc", "--noprofile", "-i"};
    shell_.Dir = std::move(dir);
    shell_.foregroundStop = std::move(stop);
  }

  Result<std::shared_ptr<ProcessHandle>> Launch(const Context& ctx, const LaunchEnvironment& env) override {
    LaunchEnvironment quiet = env;
    for (const auto& kv : QuietEnv(home_).set) quiet.set.push_back(kv);
    for (const auto& name : QuietEnv(home_).unset) quiet.unset.push_back(name);
    quiet.set.push_back("PS1=" + prompt);
    const char* path = std::getenv("PATH");
    quiet.set.push_back("PATH=" + fakeBin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    auto h = shell_.Launch(ctx, quiet);
    if (!h) return h.error();
    auto handle = std::make_shared<ControlledHandle>(*h, foregroundControl);
    std::lock_guard<std::mutex> lk(mu_);
    handles_.push_back(handle);
    return std::shared_ptr<ProcessHandle>(handle);
  }

  std::shared_ptr<ControlledHandle> HandleAt(size_t i) {
    std::lock_guard<std::mutex> lk(mu_);
    return i < handles_.size() ? handles_[i] : nullptr;
  }

  // Terminals of later launches offer no way to stop their foreground job.
  bool foregroundControl = true;
  // The prompt of later shells.
  std::string prompt = "$ ";

 private:
  ShellLauncher shell_;
  std::string home_;
  std::string fakeBin_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ControlledHandle>> handles_;
};

// The agent integration's recovery tracking as far as these tests need it:
// a typed "cd" moves the record's directory, a typed agent command puts the
// record in agent mode with that agent. Launch lines are the commands.
class TrackingAgents final : public AgentIntegration, public ClaudeWorkspaceTrust {
 public:
  Result<AgentLaunchLine> LaunchCommand(const AgentLaunchRequest& req) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!launchFailure.empty()) return Error::New(launchFailure);
    return AgentLaunchLine{req.command, ""};
  }
  void TrackShellLine(Session& record, const std::string& line, const RecoveryContext&) override {
    for (const auto& segment : SplitShellSegments(line)) {
      auto words = ShellFields(segment);
      if (words.empty()) continue;
      if (words[0] == "cd" && words.size() > 1) {
        record.LastPrevCWD = record.LastCWD;
        record.LastCWD = words[1];
        continue;
      }
      AgentLaunchInfo info = RecognizeAgentLaunch(words);
      if (!info.recognized) continue;
      record.LastMode = SessionMode::kAgent;
      record.LastAgentKind = info.kind;
      record.LastAgentStartCommand = TrimUnicodeSpace(segment);
      record.LastAgentResumeCommand = info.resume_command;
    }
  }
  void PrepareWorkspaceTrust(const Session&, const std::string&, const std::string&) override {}
  Result<Session> PrepareCodexRecovery(const Session& record) override { return record; }
  ClaudeWorkspaceTrust* WorkspaceTrust() override { return keepsTrust ? this : nullptr; }
  Error TrustClaudeWorkspace(const std::string& claudeHome, const std::string& dir) override {
    std::lock_guard<std::mutex> lk(mu_);
    trusted.push_back(claudeHome + "|" + dir);
    if (!trustFailure.empty()) return Error::New(trustFailure);
    return Error();
  }

  std::vector<std::string> Trusted() {
    std::lock_guard<std::mutex> lk(mu_);
    return trusted;
  }

  std::mutex mu_;
  bool keepsTrust = true;     // false: offers no folder trust; set before the Manager uses it
  std::string launchFailure;  // under mu_
  std::string trustFailure;   // under mu_
  std::vector<std::string> trusted;
};

// A renderer in the test process: it subscribes to a session like a browser
// viewer and answers every snapshot request with the last rows of the
// session's output as its screen (what the fake agent printed), cursor on the
// last row, in a valid buffer capture.
class FakeRenderer {
 public:
  explicit FakeRenderer(std::shared_ptr<RuntimeSession> rt) : rt_(std::move(rt)), sub_(rt_->Subscribe(false)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeRenderer() {
    sub_->Unsubscribe();
    sub_->Queue()->Close();
    thread_.join();
  }

  // While muted, requests are received but never answered.
  void Mute(bool muted) { muted_ = muted; }
  // The cursor is reported on the last row that holds text (the last row
  // when none does), as a terminal leaves it on a menu's marked row.
  void CursorOn(const std::string& text) {
    std::lock_guard<std::mutex> lk(mu_);
    cursorText_ = text;
  }
  int Requests() const { return requests_; }
  int Answered() const { return answered_; }
  std::vector<std::string> Purposes() {
    std::lock_guard<std::mutex> lk(mu_);
    return purposes_;
  }
  std::string Output() const { return rt_->OutputSnapshot(); }
  bool WaitOutput(const std::string& needle) const {
    return Eventually([&] { return Output().find(needle) != std::string::npos; });
  }
  // The screen it answers with now.
  std::string Screen() const { return ScreenOf(Output()); }

  // The last 36 rows of terminal output with the terminal controls removed.
  static std::string ScreenOf(const std::string& output) {
    std::string text;
    for (size_t i = 0; i < output.size(); ++i) {
      if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
      text += output[i];
    }
    text = screen::StripTerminalControlsRaw(text);
    std::vector<std::string> rows;
    size_t start = 0;
    for (;;) {
      size_t nl = text.find('\n', start);
      rows.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    const size_t first = rows.size() > 36 ? rows.size() - 36 : 0;
    std::string out;
    for (size_t i = first; i < rows.size(); ++i) {
      if (i > first) out += "\n";
      out += rows[i];
    }
    return out;
  }

 private:
  void run() {
    while (auto ev = sub_->Next()) {
      if (ev->Type != kEventSnapshotRequest) continue;
      ++requests_;
      {
        std::lock_guard<std::mutex> lk(mu_);
        purposes_.push_back(ev->Purpose);
      }
      if (muted_) continue;
      const std::string screen = Screen();
      snapshotSourceContinuityFields fields;
      fields.continuityVersion = kSnapshotContinuityVersion;
      fields.renderEpoch = 1;
      fields.bufferType = "normal";
      fields.cursorLine = CursorLine(screen);
      rt_->SetVisibleSnapshotResponseFrom(screen, FormatSnapshotSource("browser", "buffer", fields), ev->RequestID,
                                          sub_->Queue());
      ++answered_;
    }
  }

  int CursorLine(const std::string& screen) {
    int rows = static_cast<int>(std::count(screen.begin(), screen.end(), '\n'));
    std::string want;
    {
      std::lock_guard<std::mutex> lk(mu_);
      want = cursorText_;
    }
    if (want.empty()) return rows;
    size_t at = screen.rfind(want);
    if (at == std::string::npos) return rows;
    return static_cast<int>(std::count(screen.begin(), screen.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  }

  std::shared_ptr<RuntimeSession> rt_;
  std::shared_ptr<Subscription> sub_;
  std::mutex mu_;
  std::string cursorText_;
  std::vector<std::string> purposes_;
  std::atomic<bool> muted_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// Short foreground-stop steps: every signal gets a brief chance to work.
inline ForegroundStopTiming ShortStopSteps(bool withKill = true) {
  ForegroundStopTiming t;
  t.steps = {{SIGINT, std::chrono::milliseconds(300)}, {SIGTERM, std::chrono::milliseconds(300)}};
  if (withKill) t.steps.push_back({SIGKILL, std::chrono::milliseconds(1000)});
  t.poll = std::chrono::milliseconds(10);
  return t;
}

// The pacing of agent starts shrunk for tests.
inline AgentStartTiming ShortAgentTiming() {
  AgentStartTiming t;
  t.composerProbeInterval = std::chrono::milliseconds(50);
  t.composerProbeSnapshot = std::chrono::milliseconds(250);
  t.restartComposerWait = std::chrono::seconds(10);
  t.restartComposerPoll = std::chrono::milliseconds(20);
  t.restartSnapshotBudget = std::chrono::milliseconds(500);
  return t;
}

// A folder, a database, fake agents and a launcher for one test.
class AgentEnv {
 public:
  explicit AgentEnv(ForegroundStopTiming stop = ShortStopSteps()) : agents(dir_.path() + "/bin") {
    home_ = dir_.path() + "/home";
    work_ = dir_.path() + "/work";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(work_);
    launcher = std::make_shared<AgentLauncher>(work_, home_, agents.dir(), std::move(stop));
    auto opened = store::SQLite::Open(dir_.path() + "/kivo.db");
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (opened) store = std::make_shared<HookedStore>(std::move(*opened));
  }
  ~AgentEnv() {
    if (manager) manager->Shutdown();
  }

  std::shared_ptr<Manager> Make(ManagerOptions options = {}) {
    options.Agents = tracking;
    options.OnSessionEnded = ended.Hook();
    if (!timingGiven_) options.StartTiming = ShortAgentTiming();
    manager = NewManager(store, launcher, options);
    manager->SetDefaultWorkspaceDir(work_ + "/workspace");
    return manager;
  }
  // Uses this timing instead of the short one.
  std::shared_ptr<Manager> MakeWithTiming(const AgentStartTiming& timing, ManagerOptions options = {}) {
    timingGiven_ = true;
    options.StartTiming = timing;
    return Make(std::move(options));
  }

  const std::string& work() const { return work_; }
  const std::string& home() const { return home_; }
  const std::string& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool timingGiven_ = false;

 public:
  FakeAgents agents;
  std::shared_ptr<AgentLauncher> launcher;
  std::shared_ptr<HookedStore> store;
  std::shared_ptr<TrackingAgents> tracking = std::make_shared<TrackingAgents>();
  EndedRecorder ended;  // outlives the Manager that calls it
  std::shared_ptr<Manager> manager;

 private:
  std::string home_;
  std::string work_;
};

}  // namespace kivo::session::testing
