/*
 * Checks how running services are listed, selected and stopped, and how the record file of each is
 * written and removed. Printing, selection, stopping and the command line built for a service all
 * start from a RuntimeRecord, so most tests make one by hand. The stop and process tests use real
 * forked children. An ended child keeps its process id until its parent reaps it with waitpid, so
 * those tests depend on the order of ending, checking and reaping.
 */
#include "app/service_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "app/runtime_probe.h"
#include "app/runtime_record.h"
#include "app/tab_table.h"
#include "test_support.h"

namespace kivo::app {
namespace {

using namespace std::chrono_literals;

TEST(FormatUptime, WholeSecondsMinutesAndHours) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Units are cut off, not rounded: 59.9 s gives 59s and 61 s gives 1m. From one hour on the
  // minutes take two digits, hours run on past a day (27h59m), and a negative duration reads 0s.
  const Case cases[] = {{-5s, "0s"}, {0s, "0s"}, {59s + 900ms, "59s"}, {61s, "1m"}, {59min + 59s, "59m"},
                        {1h, "1h00m"}, {3h + 5min + 30s, "3h05m"}, {27h + 59min, "27h59m"}};
  for (const Case& c : cases) EXPECT_EQ(FormatUptime(c.d), c.want) << c.d.count();
}

// Only port, process id and start time vary; the other fields are fixed so that the expected table
// and command line can be written out in full.
RuntimeRecord Record(const std::string& port, int pid, TimePoint started) {
  RuntimeRecord r;
  r.InstanceID = std::string(32, '1');
  r.Token = std::string(64, '2');
  r.Port = port;
  r.PID = pid;
  r.Version = "0.2.128";
  r.StartedAt = started;
  r.ConfigDir = "/c";
  r.Executable = "/bin/kivo";
  return r;
}

TEST(PrintRuntimeStatus, AlignedTableThenEachServicesConnections) {
  // The same moment is used for the start times and for printing, so the uptimes come out exact
  // however long the test takes.
  const TimePoint now = Now();
  RuntimeRecord a = Record("8080", 41, now - 61s);
  RuntimeRecord b = Record("18081", 123456, now - (3h + 5min));
  RuntimeRecord c = Record("9", 7, now - 59s);
  // The three records cover the three states of Bots: filled, set but empty, and never set. Each
  // prints its own text. The name with tabs and a newline shows that runs of white space become
  // one space; otherwise a name could break the tab-separated line.
  a.Bots = std::vector<httpapi::BotConnectionStatus>{{"default", "  My\t Bot \n name ", "connecting"},
                                                    {"bot-2", "二号", "stopped"}};
  b.Bots = std::vector<httpapi::BotConnectionStatus>{};
  std::ostringstream out;
  PrintRuntimeStatus(out, {a, b, c}, "18081", now);
  // A column is as wide as its longest cell plus two spaces: the six digits of 123456 widen PID in
  // every row. Only the row whose port equals the argument 18081 says yes.
  EXPECT_EQ(out.str(),
            "PORT   PID     VERSION  UPTIME  AUTO START\n"
            "8080   41      0.2.128  1m      no\n"
            "18081  123456  0.2.128  3h05m   yes\n"
            "9      7       0.2.128  59s     no\n"
            "\n飞书连接（端口 8080）：\n"
            "default\tMy Bot name\tconnecting\n"
            "bot-2\t二号\tstopped\n"
            "\n飞书连接（端口 18081）：\n"
            "未配置机器人。\n"
            "\n飞书连接（端口 9）：\n"
            "当前服务版本未提供连接状态。\n");

  std::ostringstream none;
  PrintRuntimeStatus(none, {}, "8080", now);
  EXPECT_EQ(none.str(), "当前没有运行中的 Kivo 服务。\n");
}

TEST(SelectRuntimeRecords, OnlyTheConfiguredPortAmongSeveral) {
  const std::vector<RuntimeRecord> records = {Record("8080", 1, Now()), Record("8081", 2, Now())};
  struct Case {
    const char* configured;
    const char* want;  // "" for the several-services error
  };
  // The configured port is trimmed before it is compared. A port without a record (8082), one out
  // of range (0, 70000), a word and an empty string all end in the same error, never in a pick
  // among the two.
  const Case cases[] = {{"8080", "8080"}, {" 8081 ", "8081"}, {"8082", ""}, {"0", ""}, {"70000", ""}, {"http", ""}, {"", ""}};
  for (const Case& c : cases) {
    auto got = SelectRuntimeRecords(records, c.configured);
    if (*c.want) {
      ASSERT_TRUE(got.ok()) << c.configured;
      EXPECT_EQ(got->Port, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.configured;
      EXPECT_EQ(got.error().message(), "检测到旧版多服务，请先确认主服务配置并迁移数据");
    }
  }
}

TEST(RuntimeRecord, FileRoundTripAndRemovalOnlyOfItsOwnInstance) {
  testing::TempDir dir;
  auto made = NewRuntimeRecord("8089", "/conf");
  ASSERT_TRUE(made.ok());
  ASSERT_FALSE(RegisterRuntimeRecord(dir.path(), *made));
  const std::string path = dir / "run/service-8089.json";
  EXPECT_EQ(testing::ModeOf(path), 0600u);
  // The records hold control tokens: their folder is the user's alone.
  EXPECT_EQ(testing::ModeOf(dir / "run"), 0700u);
  const std::string text = testing::Slurp(path);
  EXPECT_EQ(text, RuntimeRecordText(*made));
  EXPECT_EQ(text.rfind("{\n  \"instance_id\": \"", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
  auto back = ParseRuntimeRecord(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->InstanceID, made->InstanceID);
  // The start time has to come back exactly equal, so the text must keep all the precision that
  // the new record holds.
  EXPECT_EQ(back->StartedAt, made->StartedAt);
  EXPECT_EQ(back->PID, made->PID);

  // A newer instance took the port over: the older one's end leaves its record.
  auto newer = NewRuntimeRecord("8089", "/conf");
  ASSERT_TRUE(newer.ok());
  // Both records have port 8089 and therefore the same file, so this registration replaces the
  // first record's content.
  ASSERT_FALSE(RegisterRuntimeRecord(dir.path(), *newer));
  UnregisterRuntimeRecord(dir.path(), *made);
  EXPECT_TRUE(std::filesystem::exists(path));
  UnregisterRuntimeRecord(dir.path(), *newer);
  EXPECT_FALSE(std::filesystem::exists(path));

  // A run folder an earlier start left open is closed by the next registration.
  ASSERT_EQ(::chmod((dir / "run").c_str(), 0755), 0);
  ASSERT_FALSE(RegisterRuntimeRecord(dir.path(), *newer));
  EXPECT_EQ(testing::ModeOf(dir / "run"), 0700u);
}

TEST(RuntimeProcessCommand, TheRecordsExecutableWithoutTheFeishuSecrets) {
  ::setenv("LARK_APP_ID", "cli_x", 1);
  ::setenv("LARK_NOTIFY_RECEIVE_ID", "ou_x", 1);
  ::setenv("LARK_APP_ID_NOT", "kept", 1);
  // The environment is taken over when the command is built, so the variables can be unset again
  // before the checks.
  ProcessCommand cmd = RuntimeProcessCommand(Record("8090", 1, Now()));
  ::unsetenv("LARK_APP_ID");
  ::unsetenv("LARK_NOTIFY_RECEIVE_ID");
  ::unsetenv("LARK_APP_ID_NOT");
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"/bin/kivo", "--port", "8090", "--config-dir", "/c"}));
  // The prefixes include the equals sign, so LARK_APP_ID= does not match LARK_APP_ID_NOT=. That
  // variable must stay, which shows that names are removed by whole name and not by how they
  // begin.
  auto has = [&](const std::string& prefix) {
    for (const auto& e : cmd.env) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_FALSE(has("LARK_APP_ID="));
  EXPECT_FALSE(has("LARK_NOTIFY_RECEIVE_ID="));
  EXPECT_TRUE(has("LARK_APP_ID_NOT=kept"));
  EXPECT_TRUE(has("PATH="));
}


// A stand-in for a service, forked from the test: it answers one DELETE
// /api/runtime with 200, closes its port at once and then takes its time to
// end, as the real one does while it shuts its sessions down. linger < 0: it
// never ends by itself. Between fork and exit the child makes system calls only.
struct SlowStoppingService {
  explicit SlowStoppingService(std::chrono::milliseconds linger) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one and getsockname reads it back. The socket
    // listens before the fork, so a client that connects before the child reaches accept waits in
    // the queue instead of being refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port = std::to_string(ntohs(addr.sin_port));
    pid = ::fork();
    // The child never comes back from Serve. The parent then closes its own copy of the listener,
    // because the port stays open as long as either process holds it.
    if (pid == 0) Serve(linger);
    ::close(listener);
  }
  // The kill has to precede the blocking wait: a child with a negative linger would otherwise keep
  // the test waiting forever.
  ~SlowStoppingService() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    Ended(true);
  }

  [[noreturn]] void Serve(std::chrono::milliseconds linger) {
    const int conn = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    size_t got = 0;
    while (conn >= 0 && got < sizeof buf) {
      const ssize_t n = ::read(conn, buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      // Headers may arrive in several reads, so the search covers everything received so far and
      // finds an end mark split between two of them.
      if (std::string_view(buf, got).find("\r\n\r\n") != std::string_view::npos) break;
    }
    // sizeof counts the terminating zero, hence the minus one when writing. Content-Length 2 is
    // the length of {}.
    static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    [[maybe_unused]] ssize_t w = ::write(conn, kAnswer, sizeof kAnswer - 1);
    ::close(conn);
    ::close(listener);
    if (linger.count() < 0) {
      // pause returns after a handled signal, so it is called again and again.
      for (;;) ::pause();
    }
    // Splits milliseconds into seconds and nanoseconds: 500 gives 0 s and 500000000 ns. An
    // interrupted nanosleep stores the time left in t, so the loop sleeps only the rest.
    timespec t{static_cast<time_t>(linger.count() / 1000), static_cast<long>(linger.count() % 1000) * 1000000};
    while (::nanosleep(&t, &t) != 0) {
    }
    ::_exit(0);
  }

  // Whether it has ended, reaping it when it has (block: waits for that).
  bool Ended(bool block = false) {
    // A child can be reaped only once; a later waitpid would fail and read as "not ended", so the
    // result is remembered.
    if (reaped) return true;
    int status = 0;
    reaped = ::waitpid(pid, &status, block ? 0 : WNOHANG) == pid;
    return reaped;
  }

  int listener = -1;
  std::string port;
  pid_t pid = -1;
  bool reaped = false;
};

TEST(StopRuntime, ReturnsOnlyOnceTheServicesProcessHasEnded) {
  struct Case {
    const char* name;
    std::chrono::milliseconds linger;
    bool pidKnown;  // false: the record names a process that is not there
    std::chrono::milliseconds limit;
    bool wantStopped;
  };
  const Case cases[] = {
      {"ends 0.5 s after its port closed", 500ms, true, 5000ms, true},
      {"its port closes and it never ends", -1ms, true, 300ms, false},
      {"its process cannot be seen: the closed port decides", -1ms, false, 5000ms, true},
  };
  for (const Case& c : cases) {
    RuntimeWaits waits;
    waits.stopLimit = c.limit;
    waits.pollEvery = 20ms;
    SlowStoppingService service(c.linger);
    ASSERT_GT(service.pid, 0) << c.name;
    RuntimeRecord record = Record(service.port, service.pid, Now());
    if (!c.pidKnown) {
      // Gives a process id that nobody holds: the child exits at once and is reaped before its id
      // goes into the record.
      pid_t gone = ::fork();
      if (gone == 0) ::_exit(0);
      ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
      record.PID = gone;
    }
    const auto began = std::chrono::steady_clock::now();
    Error err = StopRuntime(record, waits);
    const auto took = std::chrono::steady_clock::now() - began;
    if (c.wantStopped) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      // Right when the stop returns: the process it waited for has ended (here
      // our unreaped child, so the end is asked of waitpid).
      if (c.pidKnown) {
        EXPECT_TRUE(service.Ended()) << c.name << " returned after " << (took / 1ms) << " ms";
      }
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), "端口 " + service.port + " 的 Kivo 未在 5 秒内退出") << c.name;
      // The stop must use up its whole limit before it gives up. It also leaves the process alone,
      // which is why the child is still running in the next check.
      EXPECT_GE(took, waits.stopLimit) << c.name;
      EXPECT_FALSE(service.Ended()) << c.name;
    }
  }
}

TEST(ProcessGone, AnEndedProcessNotYetReapedIsGone) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_FALSE(ProcessGone(child)) << "running";
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Ended and still unreaped: its id is there, and yet it is gone.
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped, which makes the state under test
  // certain instead of a matter of timing.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(::kill(child, 0), 0) << "the id stays until it is reaped";
  EXPECT_TRUE(ProcessGone(child));
  // An ended but unreaped process can still be watched, and its end is reported at once even with
  // a wait of 0 ms. After the waitpid below the id itself is free, and a new watch has nothing to
  // hold on to.
  ProcessWatch watch(child);
  EXPECT_TRUE(watch.Watching());
  EXPECT_TRUE(watch.WaitForEnd(0ms));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(ProcessGone(child));
  EXPECT_FALSE(ProcessWatch(child).Watching()) << "no process has the id now";
}

}  // namespace
}  // namespace kivo::app
