/*
 * Runs a browser manager against small shell scripts that stand in for Chrome, so that the tests
 * can see which process was started, with which arguments and environment, and when it ended. A
 * script mostly reports by writing a file into the test's temporary directory, and the test polls
 * for that file before it asserts, because starts and exits happen outside the test's own thread.
 * The manager and the test share one token store, so a token read from the page address can be
 * redeemed by the test in place of a real page. Browser lookup and token lifetime are checked at
 * the end without a manager.
 */
#include "app/headless_browser_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/chrome_discovery.h"
#include "app/headless_chrome_args.h"
#include "common/log.h"
#include "common/scoped_env.h"
#include "common/strings.h"
#include "httpapi/headless_launch_tokens.h"
#include "test_support.h"

namespace kivo::app {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The mode is set to owner-only read, write and execute, which makes the file runnable by path.
// Writing the same name again changes what the next start does, which the doubling-schedule test
// relies on.
std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir / name;
  testing::Spit(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A final newline adds no empty last entry, so "a\nb\n" gives two lines and "a\n\nb" gives three.
// The tests count starts and arguments by this size.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The condition is tried once more after the deadline, so a change during the last sleep still
// counts. It may run many times, and one caller uses that to collect log text on each try.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
// this turns false only after the process has been reaped. The check for a positive pid matters
// because kill treats zero and negative values as process groups.
bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Processes whose command line names this program (a script shows as "sh <path> ...").
int ProcessesRunning(const std::string& program) {
  // With the error code a /proc that cannot be opened gives an empty loop and a count of 0 instead
  // of an exception.
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read; it is then skipped.
    auto cmdline = ReadFile(entry.path().string() + "/cmdline");
    if (!cmdline) continue;
    std::string stat = ReadFile(entry.path().string() + "/stat").value_or("");
    // In /proc stat the state letter follows the command name, which stands in parentheses.
    const bool zombie = stat.find(") Z ") != std::string::npos;
    if (!zombie && cmdline->find(program) != std::string::npos) ++n;
  }
  return n;
}

// Tests declare the fixture before the manager, so the manager is destroyed first and the
// directory holding its scripts is still there at that moment.
struct Fixture {
  TempDir dir;
  std::shared_ptr<httpapi::HeadlessLaunchTokens> tokens = std::make_shared<httpapi::HeadlessLaunchTokens>();

  // The lookup sees only these two variables, with PATH pointing at the temporary directory
  // instead of the machine's own. The token store is shared with the manager, so the test can
  // redeem what the manager issued.
  std::unique_ptr<HeadlessBrowserManager> Manager(const std::string& chrome, std::string prefix = "") {
    HeadlessBrowserOptions o;
    o.port = "18080";
    o.pathPrefix = std::move(prefix);
    o.env = testing::FixedEnv({{"CHROME_BIN", chrome}, {"PATH", dir.path()}});
    auto m = std::make_unique<HeadlessBrowserManager>(std::move(o));
    m->SetLaunchTokens(tokens);
    return m;
  }
};

TEST(HeadlessBrowserManager, StartsTheBrowserWithItsArgumentsAndASignInOfItsOwn) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* page_prefix;
  };
  for (const Case c : {Case{"main runtime", "", "http://localhost:18080/?session="},
                       Case{"further bot", "/bots/bot-1", "http://localhost:18080/bots/bot-1/?session="}}) {
    Fixture f;
    const std::string args_file = f.dir / "args";
    const std::string chrome = WriteScript(f.dir, "chrome", "printf '%s\\n' \"$@\" > " + args_file + ".tmp\nmv " +
                                                               args_file + ".tmp " + args_file + "\nexec sleep 30\n");
    auto m = f.Manager(chrome, c.prefix);
    m->Ensure("sess-7 x");
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(args_file); })) << c.name;
    const std::vector<std::string> args = Lines(testing::Slurp(args_file));
    // Eight fixed switches, the profile directory and the page address make 10; running as root
    // adds --no-sandbox as the eleventh.
    ASSERT_EQ(args.size(), ::geteuid() == 0 ? 11u : 10u) << c.name;
    const std::vector<std::string> fixed = {"--headless=new",          "--disable-gpu",
                                            "--no-first-run",          "--no-default-browser-check",
                                            "--disable-dev-shm-usage", "--window-size=1440,1000",
                                            "--force-device-scale-factor=1", "--hide-scrollbars"};
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8), fixed) << c.name;
    ASSERT_EQ(args[8].rfind("--user-data-dir=", 0), 0u);
    // The switch "--user-data-dir=" is 16 characters long, so the rest is the path.
    const std::string profile = args[8].substr(16);
    EXPECT_EQ(std::filesystem::path(profile).filename().string().rfind("kivo-headless-", 0), 0u) << profile;
    EXPECT_TRUE(std::filesystem::is_directory(profile));
    if (::geteuid() == 0) {
      EXPECT_EQ(args[9], "--no-sandbox") << "as root, just before the page address";
    }

    // The page: the session escaped as a query value, the headless flag and a
    // launch token that signs in once.
    const std::string& page = args.back();
    const std::string want = std::string(c.page_prefix) + "sess-7+x&headless=1&headless_token=";
    ASSERT_EQ(page.rfind(want, 0), 0u) << page;
    const std::string token = page.substr(want.size());
    EXPECT_EQ(token.size(), 43u);
    EXPECT_TRUE(f.tokens->Accept(token));
    EXPECT_FALSE(f.tokens->Accept(token)) << "a launch token is used once";

    const int pid = m->RendererPID("sess-7 x");
    EXPECT_TRUE(Alive(pid));
    m->Stop("sess-7 x");
    // Stop drops the record before it returns, so the pid is checked directly. The exit and the
    // removal of the profile follow later and have to be polled for.
    EXPECT_EQ(m->RendererPID("sess-7 x"), 0);
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(profile); })) << "profile removed after exit";
  }
}

// Chrome prints its own progress on standard output; only what it reports on
// standard error reaches the service's log.
TEST(HeadlessBrowserManager, TheBrowsersErrorIsLoggedAndItsOutputDiscarded) {
  Fixture f;
  const std::string chrome = WriteScript(f.dir, "chrome",
                                         "echo 'DevTools listening on ws://127.0.0.1:1/devtools/browser/x'\n"
                                         "echo 'ERROR:gpu_init.cc(1) Passthrough is not supported' >&2\n"
                                         "exec sleep 30\n");
  // Capture starts before the browser does, so its first lines are already collected.
  log::SetCaptureForTesting(true);
  auto m = f.Manager(chrome);
  m->Ensure("sess-9");
  std::string logged;
  const bool seen = WaitUntil([&] {
    logged += log::TakeCapturedForTesting();
    // The leading space and the final newline require the browser's text to stand as the end of a
    // log line, with nothing added after it.
    return logged.find(" ERROR:gpu_init.cc(1) Passthrough is not supported\n") != std::string::npos;
  });
  m->Stop("sess-9");
  // Waiting for the process to end before the last take lets late output into the text that is
  // checked. The script prints its standard output first, so once the error was seen the other
  // line had been written too.
  EXPECT_TRUE(WaitUntil([&] { return ProcessesRunning(chrome) == 0; }));
  logged += log::TakeCapturedForTesting();
  log::SetCaptureForTesting(false);
  EXPECT_TRUE(seen) << logged;
  EXPECT_EQ(logged.find("DevTools listening"), std::string::npos) << logged;
}

TEST(HeadlessBrowserManager, ABrowserIgnoringSigtermIsKilledAfterTheGrace) {
  Fixture f;
  const std::string ready = f.dir / "ready";
  // The ready file is touched after the trap is set, so a Stop that waits for it cannot arrive
  // while SIGTERM would still work. The loop keeps the shell itself running under the recorded
  // pid.
  const std::string chrome =
      WriteScript(f.dir, "chrome", "trap '' TERM\ntouch " + ready + "\nwhile :; do sleep 0.05; done\n");
  auto m = f.Manager(chrome);
  m->Ensure("sess-1");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready); }));
  const int pid = m->RendererPID("sess-1");
  ASSERT_GT(pid, 0);

  const auto stopped = std::chrono::steady_clock::now();
  m->Stop("sess-1");
  // The bounds fit a grace of about two seconds: alive after 1.2 s, gone no sooner than 1.9 s and
  // before 3.5 s. The upper limit leaves room for a slow machine.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(Alive(pid)) << "SIGTERM is ignored, so it still runs before the grace ends";
  // Alive counts a zombie, so this wait also needs the killed process to be reaped.
  ASSERT_TRUE(WaitUntil([&] { return !Alive(pid); }, 4000ms));
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
}

// Started and not yet ended (a zombie has ended).
bool Running(int pid) {
  // A missing stat file means the process is gone. Unlike Alive, this takes a zombie as ended,
  // which matters when the reaping is up to another process.
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return stat && stat->find(") Z ") == std::string::npos;
}

// Linux ties a parent-death signal to the thread that created the child, not to the whole process.
// A start from a short-lived thread therefore needs a check of its own, beside the check that the
// browser ends with its service.
TEST(HeadlessBrowserManager, TheBrowserOutlivesTheThreadThatStartedItButNotTheService) {
  Fixture f;
  const std::string pidFile = f.dir / "pid";
  const std::string hookEnded = f.dir / "hook-ended";
  const std::string chrome = WriteScript(f.dir, "chrome", "echo $$ > " + pidFile + ".tmp\nmv " + pidFile + ".tmp " +
                                                              pidFile + "\nexec sleep 30\n");
  // The service stand-in: a child of this test that starts the browser from a
  // thread of its own which then ends, as a hook's thread does.
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  // The child stays in this block until it is killed, so it does not run the parent's assertions
  // or the test framework's shutdown.
  if (service == 0) {
    auto m = f.Manager(chrome);
    std::atomic<pid_t> tid{0};
    std::thread hook([&] {
      tid = ::gettid();
      m->Ensure("sess-1");
    });
    hook.join();
    // join can return slightly before the kernel has removed the thread. The loop waits up to 1000
    // times 5 ms, about 5 s, for its task entry to vanish, and only then is the marker file
    // written.
    const std::string task = "/proc/self/task/" + std::to_string(tid.load());
    for (int i = 0; i < 1000 && std::filesystem::exists(task); ++i) std::this_thread::sleep_for(5ms);
    testing::Spit(hookEnded, "");
    for (;;) ::pause();
  }
  const bool ready = WaitUntil([&] { return std::filesystem::exists(pidFile) && std::filesystem::exists(hookEnded); });
  if (!ready) {
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    FAIL() << "the stand-in never started a browser";
  }
  const int renderer = std::stoi(testing::Slurp(pidFile));
  // The browser is not a child of this process, so waitpid cannot watch it. A pidfd keeps naming
  // this one process even if its number is reused, and it is opened while the service still lives.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, renderer, 0));
  EXPECT_TRUE(pidfd >= 0 && Running(renderer)) << "the browser ended with the thread that asked for it";

  // SIGKILL lets no destructor run in the service, so the browser has to end without the manager's
  // cleanup.
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  ASSERT_EQ(::waitpid(service, nullptr, 0), service);
  if (pidfd >= 0) {
    // A pidfd becomes readable when its process ends; poll then returns 1, or 0 after 10 s without
    // an end.
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 10000), 1) << "the browser outlived the service";
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);  // what a failure leaves behind
    ::close(pidfd);
  }
}

TEST(HeadlessBrowserManager, TheBrowsersEnvironmentLacksTheServicesFeishuCredentials) {
  // These are set in the real process environment, which the browser inherits. The fixture's fixed
  // variables only steer the lookup.
  kivo::testing::ScopedEnv id("LARK_APP_ID", "cli_test_app");
  kivo::testing::ScopedEnv secret("LARK_APP_SECRET", "test-secret-value");
  kivo::testing::ScopedEnv receiver("LARK_NOTIFY_RECEIVE_ID", "ou_test_receiver");
  kivo::testing::ScopedEnv kept("KIVO_TEST_RENDERER_KEPT", "kept");
  Fixture f;
  const std::string envFile = f.dir / "env";
  const std::string chrome =
      WriteScript(f.dir, "chrome", "env > " + envFile + ".tmp\nmv " + envFile + ".tmp " + envFile + "\nexec sleep 30\n");
  auto m = f.Manager(chrome);
  m->Ensure("sess-1");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(envFile); }));
  const std::vector<std::string> env = Lines(testing::Slurp(envFile));
  for (const char* name : {"LARK_APP_ID=", "LARK_APP_SECRET=", "LARK_NOTIFY_RECEIVE_ID="}) {
    for (const std::string& line : env) EXPECT_FALSE(line.starts_with(name)) << line;
  }
  // This marker shows that the credentials were taken out singly; an emptied environment would
  // pass the loop above but fail here.
  EXPECT_NE(std::find(env.begin(), env.end(), "KIVO_TEST_RENDERER_KEPT=kept"), env.end())
      << "the rest of the environment is the service's";
}

TEST(HeadlessBrowserManager, RacingEnsuresStartOneBrowser) {
  Fixture f;
  const std::string starts = f.dir / "starts";
  // Each start appends one line, so the number of lines is the number of starts.
  const std::string chrome = WriteScript(f.dir, "chrome", "echo $$ >> " + starts + "\nexec sleep 30\n");
  auto m = f.Manager(chrome);
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) racers.emplace_back([&] { m->Ensure("sess-2"); });
  for (auto& t : racers) t.join();
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(starts); }));
  // The file exists after the first start; the pause gives a wrongly started second browser time
  // to add its line.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Lines(testing::Slurp(starts)).size(), 1u);
  m->Ensure("sess-2");  // one runs already
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Lines(testing::Slurp(starts)).size(), 1u);

  m->StopAll();
  EXPECT_EQ(m->RendererPID("sess-2"), 0);
}

TEST(HeadlessBrowserManager, AStopDuringTheStartEndsTheNewBrowserUnrecorded) {
  Fixture f;
  const std::string chrome = WriteScript(f.dir, "chrome", "sleep 30\n");
  // The browser lookup is the start's first step after it was recorded as
  // under way: holding it there lets the Stop come in at exactly that point.
  OneShotSignal looking, stopped;
  HeadlessBrowserOptions o;
  o.port = "18080";
  // This runs on the starting thread. It reports that the lookup was reached, then waits until the
  // test has called Stop, for 5 s at most so that a failure cannot hang it.
  o.env = [&](const std::string& name) -> std::string {
    if (name != "CHROME_BIN") return "";
    looking.Close();
    stopped.WaitFor(5s);
    return chrome;
  };
  HeadlessBrowserManager m(std::move(o));
  m.SetLaunchTokens(f.tokens);
  log::SetCaptureForTesting(true);
  std::thread start([&] { m.Ensure("sess-3"); });
  ASSERT_TRUE(looking.WaitFor(5s));
  m.Stop("sess-3");
  // Released only after Stop has returned, so the start goes on with its session already stopped.
  stopped.Close();
  start.join();
  const std::string logged = log::TakeCapturedForTesting();
  log::SetCaptureForTesting(false);
  EXPECT_EQ(m.RendererPID("sess-3"), 0);
  EXPECT_EQ(logged.find("headless browser started"), std::string::npos) << logged;
  EXPECT_TRUE(WaitUntil([&] { return ProcessesRunning(chrome) == 0; })) << "the unrecorded browser is stopped";
}

TEST(HeadlessBrowserManager, WithoutABrowserEachEnsureSaysSoAndNothingStarts) {
  Fixture f;
  log::SetCaptureForTesting(true);
  auto m = f.Manager(f.dir / "no-such-chrome");
  m->Ensure("sess-4");
  m->Ensure("sess-4");
  const std::string logged = log::TakeCapturedForTesting();
  log::SetCaptureForTesting(false);
  size_t count = 0;
  // Each search begins one character past the last hit, so every message is counted once. Two
  // calls must give two messages: a browser that is not found is reported again each time.
  for (size_t at = logged.find("headless browser unavailable: Chrome/Chromium not found"); at != std::string::npos;
       at = logged.find("headless browser unavailable", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << logged;
  EXPECT_EQ(m->RendererPID("sess-4"), 0);
  EXPECT_FALSE(m->CanStart()) << "screen requests do not wait for a browser that is not there";
}

// The sessions a manager told that their renderer will not come.
class StartFailures {
 public:
  // The lock is needed because a failure can be told from another thread while the test polls the
  // count.
  void Record(const std::string& id) {
    std::lock_guard lk(mu_);
    ids_.push_back(id);
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return ids_.size();
  }
  std::vector<std::string> Ids() {
    std::lock_guard lk(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;
};

TEST(HeadlessBrowserManager, ABrowserThatCannotStartHoldsTheNextStartBackOnADoublingSchedule) {
  Fixture f;
  const std::string starts = f.dir / "starts";
  const std::string args_file = f.dir / "args";
  const std::string failing = "echo started >> " + starts + "\nexit 1\n";
  const std::string chrome = WriteScript(f.dir, "chrome", failing);
  // Only the test moves this clock, so waits of up to five minutes are covered without sleeping.
  std::atomic<int64_t> clock_ms{1'000'000};
  HeadlessBrowserOptions o;
  o.port = "18080";
  o.env = testing::FixedEnv({{"CHROME_BIN", chrome}, {"PATH", f.dir.path()}});
  o.now = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load())); };
  HeadlessBrowserManager m(std::move(o));
  m.SetLaunchTokens(f.tokens);
  StartFailures failed;
  m.SetStartFailed([&](const std::string& id) { failed.Record(id); });
  auto started = [&] { return std::filesystem::exists(starts) ? Lines(testing::Slurp(starts)).size() : 0u; };

  EXPECT_TRUE(m.CanStart());
  // Each failure holds starts back for twice as long as the one before, up to
  // five minutes; meanwhile an Ensure starts nothing and tells its session at once.
  const std::chrono::milliseconds waits[] = {30s, 60s, 120s, 240s, 300s, 300s};
  size_t want_starts = 0;
  size_t want_told = 0;
  // In the first round the start fails, and 29.999 s later an Ensure is refused: one start, two
  // notices. One more millisecond reaches 30 s and starts are allowed again. After 240 s doubling
  // would give 480 s, but the limit makes it 300 s. Six rounds end with 6 starts and 12 notices.
  for (const auto wait : waits) {
    m.Ensure("sess-5");
    ++want_starts;
    ++want_told;
    ASSERT_TRUE(WaitUntil([&] { return failed.Count() == want_told; })) << "the failed start is told";
    EXPECT_EQ(started(), want_starts);
    EXPECT_FALSE(m.CanStart());
    clock_ms += (wait - 1ms).count();
    m.Ensure("sess-5");
    ++want_told;
    // No polling here: a held-back Ensure has to tell the session before it returns.
    EXPECT_EQ(failed.Count(), want_told) << "held back " << (wait / 1s) << " s, told at once";
    EXPECT_FALSE(m.CanStart());
    clock_ms += 1;
    EXPECT_TRUE(m.CanStart()) << "after " << (wait / 1s) << " s";
  }
  EXPECT_EQ(started(), want_starts);
  for (const std::string& id : failed.Ids()) EXPECT_EQ(id, "sess-5");

  // A browser that signs its page in clears the count: the next failure
  // waits 30 s again.
  WriteScript(f.dir, "chrome",
              "echo started >> " + starts + "\nprintf '%s\\n' \"$@\" > " + args_file + ".tmp\nmv " + args_file +
                  ".tmp " + args_file + "\nexec sleep 30\n");
  m.Ensure("sess-5");
  // The script writes the file and the manager records the pid independently, so both are awaited.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(args_file) && m.RendererPID("sess-5") > 0; }));
  const std::vector<std::string> args = Lines(testing::Slurp(args_file));
  ASSERT_GT(args.size(), 8u) << testing::Slurp(args_file);
  ASSERT_EQ(args[8].rfind("--user-data-dir=", 0), 0u);
  const std::string profile = args[8].substr(16);
  const std::string& page = args.back();
  // "headless_token=" is 15 characters long. Redeeming the token here takes the place of the
  // page's sign-in.
  ASSERT_TRUE(f.tokens->Accept(page.substr(page.find("headless_token=") + 15)));
  m.Stop("sess-5");
  // The profile goes last, once the browser's end has been looked at.
  ASSERT_TRUE(WaitUntil([&] { return !std::filesystem::exists(profile); }));
  EXPECT_EQ(failed.Count(), want_told) << "a stopped browser is no failed start";
  WriteScript(f.dir, "chrome", failing);
  EXPECT_TRUE(m.CanStart());
  m.Ensure("sess-6");
  ASSERT_TRUE(WaitUntil([&] { return failed.Count() == want_told + 1; }));
  // Had the count not been cleared, this seventh failure would hold starts back for 300 s, and the
  // last check, at 30 s, would fail.
  clock_ms += (30s - 1ms).count();
  EXPECT_FALSE(m.CanStart());
  clock_ms += 1;
  EXPECT_TRUE(m.CanStart());
}

TEST(HeadlessBrowserManager, FindsChromeInTheStatedOrder) {
  TempDir dir;
  const std::string bin = WriteScript(dir, "my-chrome", "exit 0\n");
  std::filesystem::create_directories(dir / "path");
  const std::string on_path = WriteScript(dir, "path/chromium", "exit 0\n");
  EXPECT_EQ(FindChrome(testing::FixedEnv({{"CHROME_BIN", bin}, {"PATH", dir / "path"}})), bin);
  // A CHROME_BIN that names no existing file is passed over and PATH is searched.
  EXPECT_EQ(FindChrome(testing::FixedEnv({{"CHROME_BIN", dir / "gone"}, {"PATH", dir / "path"}})), on_path);
  EXPECT_EQ(FindChrome(testing::FixedEnv({{"PATH", dir / "nothing"}})), "");
  // Both names now lie in the same directory, and google-chrome is preferred to chromium.
  const std::string google = WriteScript(dir, "path/google-chrome", "exit 0\n");
  EXPECT_EQ(FindChrome(testing::FixedEnv({{"PATH", dir / "path"}})), google);
}

TEST(HeadlessLaunchTokens, ExpireAfterAMinuteAndAreForgottenOnExit) {
  // Times are passed in, so expiry is tested without waiting. All three tokens are issued at the
  // same moment: one is forgotten and refused after 1 s, one is accepted at 59 s, and one is
  // refused at 61 s.
  httpapi::HeadlessLaunchTokens tokens;
  const auto t0 = httpapi::HeadlessLaunchTokens::Clock::now();
  auto late = tokens.Issue(t0);
  auto forgotten = tokens.Issue(t0);
  auto fresh = tokens.Issue(t0);
  ASSERT_TRUE(late.ok() && forgotten.ok() && fresh.ok());
  tokens.Forget(*forgotten);
  EXPECT_FALSE(tokens.Accept(*forgotten, t0 + 1s));
  EXPECT_TRUE(tokens.Accept(*fresh, t0 + 59s));
  EXPECT_FALSE(tokens.Accept(*late, t0 + 61s));
  EXPECT_FALSE(tokens.Accept("", t0));
}

}  // namespace
}  // namespace kivo::app
