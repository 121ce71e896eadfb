#include "session/foreground_stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <optional>
#include <thread>

#include "pty_test_support.h"

namespace kivo::session {
namespace {

using std::chrono::milliseconds;
using testing::LiveShell;
using testing::QuietEnv;
using testing::QuietShell;
using testing::TempDir;

TEST(TerminatePTYForegroundProcess, RefusesWhatItCannotIdentify) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  // A child that has been reaped: its process id names no process.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  struct Case {
    const char* name;
    int master;
    pid_t shellPID;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no master", -1, ::getpid(), "终端进程信息不可用"},
      {"no process", readEnd.get(), 0, "终端进程信息不可用"},
      {"negative process", readEnd.get(), -5, "终端进程信息不可用"},
      {"shell gone", readEnd.get(), gone, "无法确认 Shell 进程组: no such process"},
      {"not a terminal", readEnd.get(), ::getpid(), "无法读取终端前台进程组: inappropriate ioctl for device"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminatePTYForegroundProcess(Context::Background(), c.master, c.shellPID).message(), c.want)
        << c.name;
  }
  auto returned = ForegroundControlReturnedToShell(readEnd.get(), ::getpgrp(), ::getpgrp());
  ASSERT_FALSE(returned.ok());
  EXPECT_EQ(returned.error().message(), "无法确认 Agent 退出状态: inappropriate ioctl for device");
}

TEST(SignalProcessGroup, TreatsAGoneGroupAsDoneAndRefusesNonGroups) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  EXPECT_EQ(SignalProcessGroup(0, SIGTERM).message(), "Agent 进程组无效");
  EXPECT_EQ(SignalProcessGroup(-3, SIGTERM).message(), "Agent 进程组无效");
  // Group 1 cannot be named to kill(): -1 would signal every process we may signal.
  EXPECT_EQ(SignalProcessGroup(1, 0).message(), "Agent 进程组无效");
  EXPECT_TRUE(SignalProcessGroup(gone, SIGTERM).ok());
}

// A child left behind by a job becomes an orphan, and the probe sees it until
// someone reaps it. Made a subreaper, this process adopts it and reaps it at
// once, so the outcome does not hang on how the machine's init reaps orphans.
class LeftChildReaper {
 public:
  explicit LeftChildReaper(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!stop_) {
        siginfo_t info{};
        // Not ours (ECHILD) until its parent has gone; not ended (si_pid 0) until signalled.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid_) {
          reaped_ = true;
          return;
        }
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  ~LeftChildReaper() {
    Finish();
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  bool Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return reaped_;
  }

 private:
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reaped_{false};
  std::thread thread_;
};

class SubreaperScope {
 public:
  SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// The terminal's foreground group as the kernel reports it for process pid.
pid_t ForegroundGroupOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses: state ppid pgrp session tty_nr tpgid.
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  rest >> state >> ppid >> pgrp >> session >> tty >> tpgid;
  return static_cast<pid_t>(tpgid);
}

// Each row starts a job in a real interactive bash (job control gives the job
// the terminal's foreground) and stops it. A step the row expects to time out
// gets a short limit; the step that should bring control back gets a long one,
// which it never uses up.
TEST(TerminateForegroundProcess, EscalatesUntilControlReturnsToTheShell) {
  const milliseconds kShort(150), kLong(testing::kPatience);
  struct Case {
    const char* name;
    std::string script;  // the job, run by sh; empty: only the shell
    milliseconds intLimit, termLimit, killLimit;
    bool stopShell;  // a stopped shell cannot take the terminal back
    std::vector<int> wantSignals;
    std::string wantError;
    std::string wantStatus;  // the job's status as the shell reports it afterwards
    bool cancelled = false;  // the caller's context has already ended
  };
  // Each job says it is ready only once its traps are in place.
  const std::vector<Case> cases = {
      {"only the shell", "", kLong, kLong, kLong, false, {}, "", ""},
      {"ends on SIGINT", "echo '<<READY>>'; exec sleep 100", kLong, kLong, kLong, false, {SIGINT}, "", "130"},
      {"traps SIGINT, ends on SIGTERM", "trap '' INT; echo '<<READY>>'; exec sleep 100", kShort, kLong, kLong,
       false, {SIGINT, SIGTERM}, "", "143"},
      {"ignores both, killed", "trap '' INT TERM; echo '<<READY>>'; exec sleep 100", kShort, kShort, kLong,
       false, {SIGINT, SIGTERM, SIGKILL}, "", "137"},
      // The job itself ends on SIGINT, but a child it left behind, which
      // ignores SIGINT, keeps the group alive until SIGTERM.
      {"child left behind",
       "sh -c 'trap \"\" INT; echo \"<<LEFT $$>>\"; exec sleep 100' &\n"
       "echo '<<READY>>'; exec sleep 100",
       kShort, kLong, kLong, false, {SIGINT, SIGTERM}, "", "130"},
      {"context ends first", "trap '' INT; echo '<<READY>>'; exec sleep 100", kLong, kLong, kLong, false,
       {SIGINT}, "context canceled", "", true},
      {"shell never takes control back", "echo '<<READY>>'; exec sleep 100", kShort, kShort, kShort, true,
       {SIGINT, SIGTERM, SIGKILL}, "Agent 进程未完全退出，已取消重启", ""},
  };

  TempDir home;
  for (const Case& c : cases) {
    const bool leavesChild = c.script.find("<<LEFT") != std::string::npos;
    std::optional<SubreaperScope> adopter;
    if (leavesChild) adopter.emplace();
    std::mutex mu;
    std::vector<int> sent;
    ShellLauncher l = QuietShell("/bin/bash", home.path());
    l.foregroundStop.steps = {{SIGINT, c.intLimit}, {SIGTERM, c.termLimit}, {SIGKILL, c.killLimit}};
    l.foregroundStop.poll = milliseconds(5);
    l.foregroundStop.onSignal = [&](int sig) {
      std::lock_guard<std::mutex> lk(mu);
      sent.push_back(sig);
    };
    auto shell = LiveShell::Start(l, QuietEnv(home.path()));
    ASSERT_TRUE(shell.ok()) << shell.error().message();
    LiveShell& sh = **shell;
    const pid_t shellPID = sh.pty().ShellPID();

    if (!c.script.empty()) {
      const std::string job = home.path() + "/job.sh";
      std::ofstream(job) << c.script << "\n";
      sh.Type("sh " + job + "\n");
      ASSERT_TRUE(sh.WaitFor("<<READY>>")) << c.name << "\n" << sh.Output();
    } else {
      sh.Type("echo \"<<$((1+1))>>\"\n");
      ASSERT_TRUE(sh.WaitFor("<<2>>")) << sh.Output();
    }
    std::optional<LeftChildReaper> reaper;
    if (leavesChild) {
      auto pid = sh.WaitForValue("LEFT");
      ASSERT_TRUE(pid.has_value()) << sh.Output();
      reaper.emplace(std::stoi(*pid));
    }
    const pid_t jobGroup = ForegroundGroupOf(shellPID);
    if (!c.script.empty()) {
      EXPECT_NE(jobGroup, shellPID) << c.name << ": the job does not hold the terminal";
    }
    if (c.stopShell) {
      ASSERT_EQ(::kill(shellPID, SIGSTOP), 0);
    }

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    if (c.cancelled) cancel();
    Error err = sh.pty().TerminateForegroundProcess(ctx);
    if (reaper) {
      EXPECT_TRUE(reaper->Finish()) << c.name << ": the child left behind outlived the stop";
    }
    EXPECT_EQ(err.message(), c.wantError) << c.name;
    {
      std::lock_guard<std::mutex> lk(mu);
      EXPECT_EQ(sent, c.wantSignals) << c.name;
    }
    if (c.stopShell) ::kill(shellPID, SIGCONT);
    if (!c.wantStatus.empty()) {
      sh.Type("echo \"<<$?>>\"\n");
      EXPECT_TRUE(sh.WaitFor("<<" + c.wantStatus + ">>")) << c.name << "\n" << sh.Output();
    }
    if (jobGroup != shellPID) ::kill(-jobGroup, SIGKILL);  // whatever a failed stop left running
  }
}

}  // namespace
}  // namespace kivo::session
