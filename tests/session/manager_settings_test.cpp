// Manager construction, options and settings.

#include <atomic>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "session/manager.h"
#include "session/shell_launcher.h"
#include "session/writer_preferring_mutex.h"
#include "manager_test_support.h"

namespace kivo::session {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Paths expected to become absolute are built from the process's own working directory, so the
// tests do not depend on the folder they are started from.
std::string Cwd() { return std::filesystem::current_path().string(); }

TEST(ManagerSettings, DefaultsAndOptionsThatIgnoreNonPositiveValues) {
  // The two nulls are the store and the launcher: these settings can be set and read without
  // either.
  auto m = NewManager(nullptr, nullptr);
  EXPECT_EQ(m->WaitingTransitionDelays(), std::make_pair(Duration(5s), Duration(5s)));
  EXPECT_EQ(m->AutoRefreshInterval(), Duration(5s));
  EXPECT_EQ(m->HeadlessSnapshotTimeout(), Duration(10s));
  EXPECT_EQ(m->UpdateCoalesce(), Duration(0));

  // Only a positive duration replaces a default, and each is judged by itself: 0s and -1s leave 5s
  // in place, while 3s and 2s are taken.
  auto tuned = NewManager(nullptr, nullptr,
                          {.FastWaiting = 0s,
                           .ConservativeWaiting = 3s,
                           .AutoRefreshInterval = -1s,
                           .HeadlessSnapshotTimeout = 2s,
                           .PreStartCommand = "  source env.sh \n",
                           .RecoveryBaseDir = " data/sessions ",
                           .AgentTurnHookURL = " http://127.0.0.1:8080/bots/b1/// "});
  EXPECT_EQ(tuned->WaitingTransitionDelays(), std::make_pair(Duration(5s), Duration(3s)));
  EXPECT_EQ(tuned->AutoRefreshInterval(), Duration(5s));
  EXPECT_EQ(tuned->HeadlessSnapshotTimeout(), Duration(2s));
  // Outer blanks and all three trailing slashes are gone, so a path can be appended without
  // doubling a slash.
  EXPECT_EQ(tuned->AgentTurnHookURL(), "http://127.0.0.1:8080/bots/b1");
  // A relative folder is trimmed first and then resolved against the working directory; resolving
  // " data/sessions " untrimmed would keep the blanks in the path.
  EXPECT_EQ(tuned->RecoveryBaseDir(), Cwd() + "/data/sessions");

  // For the setters, a value that is not positive means "keep the current one", not "back to the
  // default": the snapshot timeout stays at the tuned 2s instead of returning to 10s. The two
  // delays are independent, so 0s keeps 5s while 7s replaces 3s.
  tuned->SetWaitingTransitionDelays(0s, 7s);
  tuned->SetAutoRefreshInterval(0s);
  tuned->SetHeadlessSnapshotTimeout(-5s);
  EXPECT_EQ(tuned->WaitingTransitionDelays(), std::make_pair(Duration(5s), Duration(7s)));
  EXPECT_EQ(tuned->AutoRefreshInterval(), Duration(5s));
  EXPECT_EQ(tuned->HeadlessSnapshotTimeout(), Duration(2s));
}

TEST(ManagerSettings, WithoutLauncherUsesAnEmptyShellLauncher) {
  testing::ScopedEnv wd("TERMINAL_WORKING_DIR", "/srv/from-env");
  auto m = NewManager(nullptr, nullptr);
  EXPECT_EQ(m->DefaultWorkingDir(), "/srv/from-env");

  auto shell = std::make_shared<ShellLauncher>();
  // The variable is still set here, so the result also shows that a launcher's own directory wins
  // over the environment.
  shell->Dir = "  /srv/launcher ";
  EXPECT_EQ(NewManager(nullptr, shell)->DefaultWorkingDir(), "/srv/launcher");
}

// Names its shells' directory without being a ShellLauncher.
class DirLauncher final : public Launcher {
 public:
  explicit DirLauncher(std::string dir) : dir_(std::move(dir)) {}
  // The cases only ask for the directory, so no process is needed; an unexpected launch would
  // surface as this error.
  Result<std::shared_ptr<ProcessHandle>> Launch(const Context&, const LaunchEnvironment&) override {
    return Error::New("not launched in this test");
  }
  // Returned with its blanks, so the trimmed result expected for " /srv/named" cannot come from
  // this class.
  std::string WorkingDir() const override { return dir_; }

 private:
  std::string dir_;
};

TEST(ManagerSettings, DefaultWorkingDirIsTheOneTheLauncherNamesElseTheEnvironments) {
  // Set for every row, so a row that wants "/srv/from-env" shows the fallback and the others show
  // that the launcher's directory has priority.
  testing::ScopedEnv wd("TERMINAL_WORKING_DIR", "/srv/from-env");
  auto shellIn = [](std::string dir) {
    auto shell = std::make_shared<ShellLauncher>();
    shell->Dir = std::move(dir);
    return shell;
  };
  struct Case {
    const char* name;
    std::shared_ptr<Launcher> launcher;
    std::string want;
  };
  // A blank directory counts as none. TestLauncher does not override WorkingDir, so the folder it
  // gives its inner shell stays unknown to the Manager and the environment decides.
  const std::vector<Case> cases = {
      {"a shell launcher's directory, trimmed", shellIn("  /srv/launcher "), "/srv/launcher"},
      {"a shell launcher without one", shellIn(""), "/srv/from-env"},
      {"a shell launcher with a blank one", shellIn("   "), "/srv/from-env"},
      {"another launcher that names one", std::make_shared<DirLauncher>(" /srv/named"), "/srv/named"},
      {"a launcher that names none, whatever its own shells use",
       std::make_shared<testing::TestLauncher>("/srv/test-shells", "/srv/test-home"), "/srv/from-env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewManager(nullptr, c.launcher)->DefaultWorkingDir(), c.want);
  }
}

// The fields are ID, Name, Kind and Command, in that order; given goes into SetAgentConfig and
// want is what GetAgentConfig must return.
struct AgentCase {
  AgentConfig given;
  AgentConfig want;
};

TEST(ManagerSettings, AgentConfigTakesTheBuiltInRowOfItsKind) {
  // The trimmed, lower-cased kind decides the rest. A built-in kind replaces every other field, so
  // " Claude " discards the given "rm -rf /". The kind "custom" keeps its own trimmed values,
  // lower-cases the ID and fills in a missing name. An unknown kind such as "gemini" survives
  // alone with the other fields blank, and without a kind even the given command is dropped.
  const std::vector<AgentCase> cases = {
      {{"x", "whatever", " Claude ", "rm -rf /"},
       {"claude", "Claude Code", "claude", "claude --dangerously-skip-permissions"}},
      {{"mine", "", "custom", "  ./run.sh --fast "}, {"mine", "自定义 Agent", "custom", "./run.sh --fast"}},
      {{" My-Bot ", " Bot ", "CUSTOM", "bot"}, {"my-bot", "Bot", "custom", "bot"}},
      {{"g", "Gemini", "gemini", "gemini"}, {"", "", "gemini", ""}},
      {{"", "", "", "codex"}, {"", "", "", ""}},
      {{"", "", "viruz", ""},
       {"viruz", "Viruz", "viruz", "VIRUZ_USE_1X_AGENT=1 viruz --permission-mode agentFull"}},
      {{"", "", "viruz-codex", ""},
       {"viruz-codex", "Viruz X Codex", "viruz-codex",
        "viruz x codex --dangerously-bypass-approvals-and-sandbox --no-alt-screen"}},
      {{"", "", "traecli", ""}, {"traecli", "TRAE CLI", "traecli", "traecli --yolo"}},
  };
  // One Manager serves all rows, so each call must replace the whole previous configuration: the
  // "gemini" row would fail if "my-bot" or its command lingered.
  auto m = NewManager(nullptr, nullptr);
  for (const auto& c : cases) {
    m->SetAgentConfig(c.given, {});
    AgentConfig got = m->GetAgentConfig().first;
    EXPECT_EQ(got.ID, c.want.ID) << c.given.Kind;
    EXPECT_EQ(got.Name, c.want.Name) << c.given.Kind;
    EXPECT_EQ(got.Kind, c.want.Kind) << c.given.Kind;
    EXPECT_EQ(got.Command, c.want.Command) << c.given.Kind;
    // DefaultAgent must follow the stored configuration, also when its command is empty.
    EXPECT_EQ(m->DefaultAgent().Command, c.want.Command);
  }
}

TEST(ManagerSettings, WorkspaceOptionsAreCleanedInOrder) {
  auto m = NewManager(nullptr, nullptr);
  // Six entries shrink to two, and the first of any duplicates wins. The second "A" repeats a
  // label, "B" has a blank path, the fourth has no label, and "C" repeats the path "/srv/a" under
  // a new label. "D" stays and its relative path becomes absolute.
  m->SetAgentConfig({}, {{" A ", " /srv/a ", true},
                         {"A", "/srv/other", false},
                         {"B", "  ", false},
                         {"", "/srv/c", false},
                         {"C", "/srv/a", false},
                         {"D", "rel/dir", false}});
  auto ws = m->GetAgentConfig().second;
  // An assertion that ends the test, because the lines below index into the vector.
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].Label, "A");
  EXPECT_EQ(ws[0].Value, "/srv/a");
  EXPECT_TRUE(ws[0].Default);
  EXPECT_EQ(ws[1].Label, "D");
  EXPECT_EQ(ws[1].Value, Cwd() + "/rel/dir");
  EXPECT_FALSE(ws[1].Default);
}

TEST(ManagerSettings, AgentOptionsAreNormalisedAndLookedUpByID) {
  auto m = NewManager(nullptr, nullptr);
  // The second entry falls to the ID "codex" already taken. The first "g" is dropped for its
  // unsupported kind and does not reserve the ID, so the custom "g" after it is accepted. The last
  // has no label and is dropped here, whereas SetAgentConfig gives a nameless custom agent a
  // default name.
  m->SetAvailableAgentOptions({{" Codex ", " Codex ", "CODEX", " codex "},
                               {"codex", "Again", "codex", "codex2"},
                               {"g", "Gemini", "gemini", "gemini"},
                               {"g", "Mine", "custom", "./g"},
                               {"empty", "", "custom", "x"}});
  auto opts = m->AvailableAgentOptions();
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[0].ID, "codex");
  EXPECT_EQ(opts[0].Label, "Codex");
  EXPECT_EQ(opts[0].Command, "codex");
  EXPECT_EQ(opts[1].ID, "g");
  EXPECT_EQ(opts[1].Kind, "custom");
  // The ID looked up is trimmed and lower-cased like the stored ones. "claude" is a built-in kind,
  // but the lookup covers only the options that were set, so it finds nothing.
  ASSERT_TRUE(m->FindAgentOption(" G ").has_value());
  EXPECT_EQ(m->FindAgentOption(" G ")->Label, "Mine");
  EXPECT_FALSE(m->FindAgentOption("claude").has_value());
}

TEST(ManagerSettings, DashboardAddressValidation) {
  struct Case {
    std::string address;
    bool ok;
    std::string stored;
  };
  // The scheme is matched without regard to case but kept as written, and only trailing slashes
  // are removed. A blank address is accepted because it means that none is configured.
  const std::vector<Case> cases = {
      {"https://console.example.com:8443/kivo", true, "https://console.example.com:8443/kivo"},
      {"HTTP://10.0.0.2:8080//", true, "HTTP://10.0.0.2:8080"},
      {"  ", true, ""},
      {"ftp://example.com", false, ""},
      {"http://user@example.com", false, ""},
      {"http://example.com/?a=1", false, ""},
      {"http://example.com/#top", false, ""},
      {"http:///path", false, ""},
      {"example.com", false, ""},
  };
  for (const auto& c : cases) {
    auto m = NewManager(nullptr, nullptr);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. The known
    // address put in place here lets the refused rows prove that it survives.
    ASSERT_FALSE(m->SetDashboardURL("http://before"));
    Error err = m->SetDashboardURL(c.address);
    EXPECT_EQ(err.ok(), c.ok) << c.address;
    if (!c.ok) {
      EXPECT_EQ(err.message(), "控制面板访问地址须为 http 或 https 地址，不能包含账号、查询参数或片段");
      EXPECT_EQ(m->DashboardURL(), "http://before") << "a refused address changes nothing";
    } else if (!c.stored.empty()) {
      EXPECT_EQ(m->DashboardURL(), c.stored);
    }
  }
}

TEST(ManagerSettings, DashboardURLCombinesTheAddressWithTheBotPath) {
  const std::string hook = "http://127.0.0.1:8080/bots/bot-1";
  auto m = NewManager(nullptr, nullptr, {.AgentTurnHookURL = hook});
  EXPECT_EQ(m->DashboardURL(), hook) << "no address and no detector: the hook address";

  ASSERT_FALSE(m->SetDashboardURL("https://dash.example.com/"));
  // Scheme and host come from the configured address, and the path "/bots/bot-1" comes from the
  // hook address.
  EXPECT_EQ(m->DashboardURL(), "https://dash.example.com/bots/bot-1");

  std::atomic<int> detections{0};
  // With a blank address the detector decides. Its empty answer gives an empty link and does not
  // fall back to the hook address, unlike the case without a detector above.
  ASSERT_FALSE(m->SetDashboardURL("", [&] {
    ++detections;
    return std::string();
  }));
  EXPECT_EQ(m->DashboardURL(), "") << "a detector that finds nothing: no console link";
  EXPECT_EQ(detections.load(), 1);

  ASSERT_FALSE(m->SetDashboardURL("", [] { return std::string("http://192.168.1.5:8080/"); }));
  EXPECT_EQ(m->DashboardURL(), "http://192.168.1.5:8080/bots/bot-1");
  ASSERT_FALSE(m->SetDashboardURL("http://fixed:1")) << "the detector stays when none is given";
  EXPECT_EQ(m->DashboardURL(), "http://fixed:1/bots/bot-1");
  ASSERT_FALSE(m->SetDashboardURL(""));
  EXPECT_EQ(m->DashboardURL(), "http://192.168.1.5:8080/bots/bot-1");
}

// Records hook calls in the order they arrive.
class HookLog {
 public:
  // The returned hook holds a pointer to this log, so the log must outlive every call; the tests
  // declare it before the Manager. The name is copied into the hook.
  SessionHook Hook(const std::string& name) {
    return [this, name](const std::string& id) {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back(name + ":" + id);
    };
  }
  // Returns a copy taken under the lock, since hooks may append from other threads while the test
  // reads.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  size_t Size() { return Calls().size(); }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST(ManagerSettings, HooksRunOnTheirOwnThreads) {
  HookLog log;
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  auto m = NewManager(nullptr, nullptr,
                      {.OnBrowserNeeded = [&](const std::string& id) {
                         // Stored before the log entry is added, so a test that has seen the entry
                         // also sees the final value.
                         elsewhere = std::this_thread::get_id() != caller;
                         log.Hook("needed")(id);
                       }, .OnBrowserActive = log.Hook("active"), .OnBrowserStopped = log.Hook("stopped")});
  m->EnsureBrowser("sess-1");
  ASSERT_TRUE(Eventually([&] { return log.Size() == 1; }));
  EXPECT_TRUE(elsewhere.load());
  m->EnsureBrowser("");  // no id: nothing
  // One restart adds two entries, taking the log from one to three. Had the blank id above reached
  // the hook, its extra entry would upset the count or the positions checked below.
  m->RestartBrowser("sess-2");
  ASSERT_TRUE(Eventually([&] { return log.Size() == 3; }));
  auto calls = log.Calls();
  EXPECT_EQ(calls[1], "stopped:sess-2") << "a restart stops first";
  EXPECT_EQ(calls[2], "needed:sess-2");
}

TEST(ManagerSettings, RestartBrowserNeedsTheBrowserNeededHook) {
  HookLog log;
  auto m = NewManager(nullptr, nullptr, {.OnBrowserStopped = log.Hook("stopped")});
  // Without a hook to start the browser again, a restart must not stop it either.
  m->RestartBrowser("sess-1");
  // A call that should not happen cannot be waited for. The two genuine stops give a stray
  // "stopped:sess-1" time to arrive before the log is searched.
  m->StopBrowser("sess-2");
  ASSERT_TRUE(Eventually([&] { return log.Size() >= 1; }));
  m->StopBrowser("sess-3");
  ASSERT_TRUE(Eventually([&] { return log.Size() >= 2; }));
  for (const auto& c : log.Calls()) EXPECT_NE(c, "stopped:sess-1");
}

TEST(ManagerSettings, NotificationSentHookCanBeReplacedAndSessionEndedRunsOnTheCaller) {
  HookLog log;
  // Needs no atomic and no waiting: the hook is expected to run inside SessionEnded, on this
  // thread.
  std::thread::id endedOn;
  auto m = NewManager(nullptr, nullptr, {.OnSessionEnded = [&](const std::string&) {
                        endedOn = std::this_thread::get_id();
                      }});
  m->NotificationSent("sess-1");  // no hook yet: nothing
  m->SetNotificationSentHook(log.Hook("sent"));
  m->NotificationSent("sess-2");
  ASSERT_TRUE(Eventually([&] { return log.Size() == 1; }));
  // The first entry is for "sess-2", so the notification sent before the hook was set was dropped
  // and not kept for later.
  EXPECT_EQ(log.Calls()[0], "sent:sess-2");
  m->SessionEnded("sess-3");
  EXPECT_EQ(endedOn, std::this_thread::get_id());
}

// A stand-in for the Feishu/Lark card notifier.
class FakeCardNotifier final : public WaitingNotifier, public LarkCardNotifier {
 public:
  FakeCardNotifier(std::string app, std::string secret, std::string state)
      : app_(std::move(app)), secret_(std::move(secret)), state(std::move(state)) {}
  bool Available() const override { return true; }
  Result<WaitingNotificationResult> NotifyWaiting(const WaitingNotification&) override {
    return WaitingNotificationResult{};
  }
  LarkCardNotifier* LarkCards() override { return this; }
  std::string AppID() const override { return app_; }
  // Both the app ID and the secret must match, and a notifier of another class is never the same
  // app.
  bool SameApp(const LarkCardNotifier& other) const override {
    auto* o = dynamic_cast<const FakeCardNotifier*>(&other);
    return o != nullptr && o->app_ == app_ && crypto::ConstantTimeEqual(o->secret_, secret_);
  }
  void SetMessageRegistry(std::shared_ptr<MessageRegistry> r) override { registry = std::move(r); }
  void SetCardStatePath(const std::string& p) override { path = p; }
  // The reference cast throws std::bad_cast for another class, so this expects a notifier that
  // SameApp accepts. The state is copied and the previous notifier keeps its own.
  void TakeOverCardState(LarkCardNotifier& previous) override {
    state = dynamic_cast<FakeCardNotifier&>(previous).state;
  }

  std::shared_ptr<MessageRegistry> registry;
  std::string path;

 private:
  std::string app_;
  std::string secret_;

 public:
  // Stands for the cards being tracked; comparing it shows whether a takeover happened.
  std::string state;
};

// The test only checks that this very object reaches the notifier, so it has nothing to remember.
class NullRegistry final : public MessageRegistry {
 public:
  void RememberChat(const std::string&, const std::string&) override {}
};

TEST(ManagerSettings, CardNotifierGetsRegistryStateFileAndTakesOverOnlyTheSameApp) {
  auto registry = std::make_shared<NullRegistry>();
  auto first = std::make_shared<FakeCardNotifier>("cli_a", "s1", "cards of first");
  auto m = NewManager(nullptr, nullptr,
                      {.Notifier = first, .IsolatedMessageRegistry = registry, .RecoveryBaseDir = "/srv/rec"});
  // A notifier given in the options is wired up during construction, without a call to
  // SetNotifier.
  EXPECT_EQ(first->registry, registry);
  EXPECT_EQ(first->path, "/srv/rec/cards-" + crypto::Hex("cli_a") + ".json");
  EXPECT_TRUE(m->NotificationsAvailable());

  auto same = std::make_shared<FakeCardNotifier>("cli_a", "s1", "fresh");
  m->SetNotifier(same);
  EXPECT_EQ(same->state, "cards of first");

  // The same app ID with another secret fails SameApp, so this notifier keeps the state it came
  // with.
  auto otherSecret = std::make_shared<FakeCardNotifier>("cli_a", "s2", "own state");
  m->SetNotifier(otherSecret);
  EXPECT_EQ(otherSecret->state, "own state");
  EXPECT_EQ(m->Notifier(), otherSecret);

  m->SetNotifier(nullptr);
  EXPECT_FALSE(m->NotificationsAvailable());

  auto plain = std::make_shared<FakeCardNotifier>("cli_b", "s", "x");
  auto noDir = NewManager(nullptr, nullptr, {.Notifier = plain});
  EXPECT_EQ(plain->path, "") << "no recovery folder: no card-state file";
}

// A notifier that says, as it ends, whether the Manager's lock was free then.
class EndWatchingNotifier final : public WaitingNotifier {
 public:
  explicit EndWatchingNotifier(std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {}
  // Runs on whichever thread drops the last reference, at the moment that happens.
  ~EndWatchingNotifier() override { onEnd_(); }
  bool Available() const override { return true; }
  Result<WaitingNotificationResult> NotifyWaiting(const WaitingNotification&) override {
    return WaitingNotificationResult{};
  }

 private:
  std::function<void()> onEnd_;
};

// The end of a card notifier stops its threads and waits for them, a request
// in flight included: it must not hold up every session reading the notifier.
TEST(ManagerSettings, AReplacedNotifierEndsOnceTheManagersLockIsReleased) {
  struct Case {
    const char* name;
    std::shared_ptr<WaitingNotifier> next;
  };
  const std::vector<Case> cases = {
      {"replaced by another notifier", std::make_shared<FakeCardNotifier>("cli_a", "s1", "x")},
      {"replaced by none", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewManager(nullptr, nullptr, {});
    int ended = 0;
    bool lockFree = false;
    // The test keeps no reference of its own, so the Manager's is the last one and replacing the
    // notifier destroys it.
    m->SetNotifier(std::make_shared<EndWatchingNotifier>([&] {
      ++ended;
      // The peer only tries the lock, so a lock that is still held is reported as false instead of
      // hanging the test.
      lockFree = ManagerTestPeer::StateLockFree(*m);
    }));
    m->SetNotifier(c.next);
    // Checked without waiting: the old notifier must be gone, exactly once, by the time
    // SetNotifier returns.
    ASSERT_EQ(ended, 1);
    EXPECT_TRUE(lockFree);
    EXPECT_EQ(m->Notifier(), c.next);
  }
}

TEST(WriterPreferringMutex, AWaitingWriterHoldsBackNewReaders) {
  WriterPreferringMutex mu;
  // This read lock keeps the writer below waiting until the test releases it.
  mu.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    mu.lock();
    wrote = true;
    mu.unlock();
  });
  // Without this wait the try below could run before the writer has queued, and would then rightly
  // succeed.
  ASSERT_TRUE(Eventually([&] { return mu.WritersWaiting() == 1; }));
  EXPECT_FALSE(mu.try_lock_shared()) << "a new reader must queue behind the writer";
  EXPECT_FALSE(wrote.load());
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
  // Once the writer has finished, readers are admitted again, so a past writer leaves no lasting
  // block.
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

}  // namespace
}  // namespace kivo::session
