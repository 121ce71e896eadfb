// The real kivo executable: started on a free port with a HOME and KIVO_HOME of
// its own, driven over HTTP on 127.0.0.1, stopped with signals.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "e2e_client.h"
#include "kivo_process.h"

namespace kivo::e2e {
namespace {

const char kPassword[] = "correct horse 42";

// Instances are told apart by port: port 9000 lives in instances/9000 under the box's KIVO_HOME.
// The path is only put together here, so tests can use it to plant files before a first start.
std::string InstanceDir(const Sandbox& box, uint16_t port) {
  return box.kivo_home() + "/instances/" + std::to_string(port);
}

// Returns once the service answers on the port, or after a recorded failure that carries its
// standard error; the process is handed back either way. A given more_args replaces the default,
// so passing {} drops --no-open and lets the browser open.
std::unique_ptr<KivoProcess> StartService(const Sandbox& box, uint16_t port, EnvMap extra = {},
                                          std::vector<std::string> more_args = {"--no-open"}) {
  std::vector<std::string> args = {"--port", std::to_string(port)};
  args.insert(args.end(), more_args.begin(), more_args.end());
  auto p = std::make_unique<KivoProcess>(box, args, std::move(extra));
  EXPECT_TRUE(p->WaitUntilAnswers(port)) << p->Stderr();
  return p;
}

// Chooses the first password of an instance and returns the session cookie for later requests. The
// status check does not end the test, so a caller that needs the cookie asserts that it is not
// empty.
std::string SetUpPassword(uint16_t port) {
  Json body{{"password", kPassword}, {"confirm_password", kPassword}};
  Reply r = Http(port, "POST", "/api/settings/security/setup", JsonDump(body),
                 {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  return CookieOf(r);
}

// Needs an instance on which SetUpPassword has already run, as it sends the same kPassword.
std::string SignIn(uint16_t port) {
  Reply r = Http(port, "POST", "/api/settings/security/login", JsonDump(Json{{"password", kPassword}}),
                 {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  return CookieOf(r);
}

// Returns the exit status, 0 for an orderly stop. Since it waits for the process to end, logs and
// files read afterwards are no longer being written by it.
int StopWith(KivoProcess& p, int signo) {
  EXPECT_TRUE(p.Signal(signo));
  return p.Wait();
}

// ---- a first start, settings over HTTP, a stop and a second start -------------------

TEST(ServiceTest, AFirstStartServesTheConsoleBehindAPasswordAndStopsCleanlyOnSigterm) {
  Sandbox box;
  const uint16_t port = FreePort();
  auto kivo = StartService(box, port);
  const std::string dir = InstanceDir(box, port);

  // The instance layout, with the modes of files that hold secrets or sessions.
  const std::string config_path = dir + "/conf/config.local.json";
  EXPECT_EQ(ModeOf(config_path), 0600u);
  EXPECT_EQ(ModeOf(dir + "/kivo.db"), 0600u);
  EXPECT_EQ(ModeOf(dir + "/data/uploads"), 0700u);
  EXPECT_EQ(ModeOf(dir + "/data/sessions"), 0700u);
  const std::string config_text = ReadText(config_path);
  // An assertion that ends the test, because back() on an empty string is undefined.
  ASSERT_FALSE(config_text.empty());
  EXPECT_EQ(config_text.back(), '\n');
  const Json config = ParseJson(config_text);
  EXPECT_EQ(config["port"], "8080");  // the command line's port is for this run only
  EXPECT_EQ(config["lark_notify_max_lines"], 200);
  EXPECT_EQ(config["agents"].size(), 6u);  // the start-up's agent migration was written back

  // Nothing but the sign-in routes before a password exists.
  Reply denied = Http(port, "GET", "/api/config");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, "{\"error\":\"请先输入访问密码\"}\n");

  const std::string cookie = SetUpPassword(port);
  // Each settings request below carries this cookie, so nothing after this point would mean much
  // without it.
  ASSERT_FALSE(cookie.empty());
  Reply again = Http(port, "POST", "/api/settings/security/setup",
                     JsonDump(Json{{"password", "another pass 1"}, {"confirm_password", "another pass 1"}}));
  // The password is chosen once: a second setup is a conflict even with a well-formed body, and
  // the stored hash stays in place.
  EXPECT_EQ(again.status, 409);
  EXPECT_FALSE(ParseJson(ReadText(config_path))["settings_password_hash"].get<std::string>().empty());

  // The settings record: read, sent back as it is, changed, refused.
  Reply got = Http(port, "GET", "/api/config", "", {{"Cookie", cookie}});
  ASSERT_EQ(got.status, 200) << got.body;
  const Json view = ParseJson(got.body);
  // The secret itself is not sent to the client; an empty string stands in its place and the _set
  // flag tells whether one is stored.
  EXPECT_EQ(view["lark_app_secret"], "");
  EXPECT_EQ(view["lark_app_secret_set"], false);
  EXPECT_EQ(view["fast_waiting_transition_ms"], 5000);

  // The body goes back exactly as received, masked secret and _set flag included, so a client may
  // return the whole record without picking out fields.
  Reply same = Http(port, "PATCH", "/api/config", got.body, {{"Cookie", cookie}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(ParseJson(same.body), view);

  Json changed = view;
  changed["fast_waiting_transition_ms"] = 7000;
  changed["lark_app_id"] = "cli_e2e";
  changed["lark_app_secret"] = "s3cret-e2e";
  Reply saved = Http(port, "PATCH", "/api/config", JsonDump(changed), {{"Cookie", cookie}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Searches the whole reply, not just its own field, so the secret cannot slip out under another
  // key either.
  EXPECT_EQ(saved.body.find("s3cret-e2e"), std::string::npos);
  EXPECT_EQ(ParseJson(saved.body)["lark_app_secret_set"], true);
  const Json file = ParseJson(ReadText(config_path));
  EXPECT_EQ(file["fast_waiting_transition_ms"], 7000);
  EXPECT_EQ(file["lark_app_secret"], "s3cret-e2e");
  // The save rewrote the file while the service ran on the port from the command line, and that
  // port must not end up in it.
  EXPECT_EQ(file["port"], "8080");

  const std::string before_refusal = ReadText(config_path);
  // Built from the first view, which still has 5000 and no app secret, while the file now holds
  // 7000 and the new one. A save of the valid fields before the refusal would therefore show in
  // the text comparison below.
  Json refused = view;
  refused["lark_notify_max_lines"] = 0;
  Reply no = Http(port, "PATCH", "/api/config", JsonDump(refused), {{"Cookie", cookie}});
  EXPECT_EQ(no.status, 400);
  EXPECT_EQ(no.body, "{\"error\":\"numeric settings must be greater than zero\"}\n");
  EXPECT_EQ(ReadText(config_path), before_refusal);

  // The control route looks absent to a caller without its token.
  Reply control = Http(port, "GET", "/api/runtime");
  EXPECT_EQ(control.status, 404);
  EXPECT_EQ(control.body, "404 page not found\n");

  // The log is read only after the exit, so the stopping line is already in it.
  EXPECT_EQ(StopWith(*kivo, SIGTERM), 0) << kivo->Stderr();
  const std::string log = ReadText(dir + "/log/kivo.log");
  EXPECT_NE(log.find("logging to " + dir + "/log/kivo.log"), std::string::npos) << log;
  EXPECT_NE(log.find("kivo listening on http://"), std::string::npos) << log;
  EXPECT_NE(log.find("kivo stopping on signal terminated"), std::string::npos) << log;
  EXPECT_NE(kivo->Stderr().find("kivo stopping on signal terminated"), std::string::npos);
  EXPECT_FALSE(Answers(port));

  // The next start finds the password and the saved settings.
  auto second = StartService(box, port);
  const std::string cookie2 = SignIn(port);
  Reply later = Http(port, "GET", "/api/config", "", {{"Cookie", cookie2}});
  ASSERT_EQ(later.status, 200);
  EXPECT_EQ(ParseJson(later.body)["fast_waiting_transition_ms"], 7000);
  EXPECT_EQ(ParseJson(later.body)["lark_app_id"], "cli_e2e");
  EXPECT_EQ(StopWith(*second, SIGINT), 0);
  // The first run logged "terminated", so "interrupt" can only come from this run.
  EXPECT_NE(ReadText(dir + "/log/kivo.log").find("kivo stopping on signal interrupt"), std::string::npos);
}

TEST(ServiceTest, ASecondStartOnTheSamePortFailsWithTheBindErrorAndTheFirstKeepsServing) {
  Sandbox box;
  const uint16_t port = FreePort();
  auto first = StartService(box, port);

  // RunKivo waits for the program to end, which suits a start that is expected to fail. The box is
  // shared too, so both processes have the same instance directory.
  Finished second = RunKivo(box, {"--port", std::to_string(port), "--no-open"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("listen tcp :" + std::to_string(port) + ": "), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("in use"), std::string::npos) << second.err;

  // This route answers without a cookie, so it shows the first process still serving although no
  // password was set up.
  Reply status = Http(port, "GET", "/api/settings/security/status");
  EXPECT_EQ(status.status, 200) << status.error;
  EXPECT_EQ(StopWith(*first, SIGTERM), 0);
}

TEST(ServiceTest, AStartRemovesTheTemporaryCopiesThatKilledWritesLeftAndNothingElse) {
  Sandbox box;
  const uint16_t port = FreePort();
  const std::string dir = InstanceDir(box, port);
  const auto now = std::chrono::system_clock::now();
  // A planted file, the age it is given and whether the start has to remove it. The rows vary one
  // thing at a time: directory, name or age. data/uploads/.kivo-Up1Up2 is old and has a temporary
  // file's name, yet stays because of where it lies.
  struct Leftover {
    std::string path;
    std::chrono::system_clock::time_point modified;
    bool removed;
  } files[] = {
      {dir + "/conf/.kivo-Ab12Cd", now - std::chrono::minutes(5), true},
      {box.kivo_home() + "/run/.kivo-Qq1Ww2", now - std::chrono::minutes(5), true},
      {dir + "/data/sessions/.kivo-notify-Zz9Yy8", now - std::chrono::minutes(5), true},
      {dir + "/data/sessions/notify-routes/.kivo-notify-Rr1Tt2", now - std::chrono::minutes(5), true},
      {dir + "/bots/bot-x/data/sessions/.kivo-notify-Bb1Cc2", now - std::chrono::minutes(5), true},
      // A write another instance has in hand (its file is newer than this start), and files of other names.
      {dir + "/conf/.kivo-Fresh1", now + std::chrono::hours(1), false},
      {dir + "/conf/.kivo-notes.txt", now - std::chrono::minutes(5), false},
      {dir + "/conf/.kivo-notify-Ab12Cd", now - std::chrono::minutes(5), true},
      {dir + "/data/uploads/.kivo-Up1Up2", now - std::chrono::minutes(5), false},
  };
  for (const Leftover& f : files) {
    std::filesystem::create_directories(std::filesystem::path(f.path).parent_path());
    std::ofstream(f.path) << R"({"lark_app_secret":"s3cret"})";
    // Set after the write, which would otherwise move the time back to now; the temporary stream
    // is already closed at the end of its own statement. from_sys converts because the file clock
    // may count from another epoch than the system clock.
    std::filesystem::last_write_time(f.path, std::filesystem::file_time_type::clock::from_sys(f.modified));
  }
  auto kivo = StartService(box, port);
  for (const Leftover& f : files) {
    // For conf/.kivo-Ab12Cd, five minutes old, removed is true and the file must be gone; for
    // conf/.kivo-Fresh1, an hour ahead, it is false and the file must still be there.
    EXPECT_EQ(std::filesystem::exists(f.path), !f.removed) << f.path;
    if (f.removed) {
      EXPECT_NE(kivo->Stderr().find("removed stale temporary file " + f.path), std::string::npos) << f.path;
    }
  }
  EXPECT_EQ(StopWith(*kivo, SIGTERM), 0);
}

// ---- configuration files that cannot be used ---------------------------------------

TEST(ServiceTest, AnUnusableConfigurationFileStopsTheStartAndIsNeverOverwritten) {
  struct Case {
    const char* name;
    std::string content;
    std::string reason;  // part of the error after the file's name
  };
  // The first two contents do not parse at all. The other three are valid JSON with a value of the
  // wrong type, and there the error has to name the key, down to the array index as in bots[0].id.
  const std::vector<Case> cases = {
      {"not JSON", "{ this is not json", "invalid JSON"},
      {"truncated", "{\"port\": \"8080\", \"agents\": [", "invalid JSON"},
      {"port as a number", "{\"port\": 8080}", "port"},
      {"agents as an object", "{\"agents\": {\"id\": \"codex\"}}", "agents"},
      {"bot id as a number", "{\"bots\": [{\"id\": 1}]}", "bots[0].id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new box for each case, so no file or instance of an earlier case plays a part.
    Sandbox box;
    const uint16_t port = FreePort();
    const std::string path = InstanceDir(box, port) + "/conf/config.local.json";
    std::filesystem::create_directories(InstanceDir(box, port) + "/conf");
    {
      std::FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(c.content.c_str(), f);
      // Closing flushes the buffered text, which must be on disk before the program reads it.
      std::fclose(f);
    }
    Finished run = RunKivo(box, {"--port", std::to_string(port), "--no-open"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    // Compared as text, so even a rewrite that kept the meaning would count as overwriting.
    EXPECT_EQ(ReadText(path), c.content);
  }
}

// ---- one-shot runs -----------------------------------------------------------------

TEST(ServiceTest, ToolRunsAndHookModesEndAtOnce) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output
    std::string err;  // part of standard error ("" for none expected)
  };
  // Order matters in some rows: --codex-notify as the first argument runs the callback, while
  // after --no-open it is an unknown flag. A callback that fails still exits with 0 and only
  // reports on standard error. --version wins over --install-agent-hooks, which then prints
  // nothing of its own.
  const std::vector<Case> cases = {
      {{"-v"}, 0, "kivo 0.2.128\n", ""},
      {{"--version", "--install-agent-hooks"}, 0, "kivo 0.2.128\n", ""},
      {{"version"}, 1, "", "unexpected arguments: version"},
      {{"--no-open", "--codex-notify"}, 1, "", "flag provided but not defined: -codex-notify"},
      {{"--codex-notify", "{not a payload"}, 0, "", "Codex notify callback failed: "},
      {{"--claude-stop"}, 0, "", "Claude Stop callback failed: "},
      {{"status"}, 0, "当前没有运行中的 Kivo 服务。\n", ""},
      {{"stop"}, 0, "当前没有运行中的 Kivo 服务。\n", ""},
      {{"restart", "--port", "9"}, 1, "", "用法：kivo restart（操作 Kivo 服务，不再接受端口或 all）"},
      {{"--install-agent-hooks"}, 0, "Kivo Agent hooks and Feishu context skills installed.\n", ""},
  };
  // One box for all the runs, so the single check after the loop covers each of them.
  Sandbox box;
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " " + a;
    SCOPED_TRACE(joined);
    Finished run = RunKivo(box, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    if (!c.err.empty()) {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
  }
  // None of them started a service or created an instance.
  EXPECT_FALSE(std::filesystem::exists(box.kivo_home()));
}

// A help request is answered on standard output with status 0; an unknown
// option next to it is still an error.
TEST(ServiceTest, HelpPrintsTheOptionsAndCommandsAndSucceeds) {
  Sandbox box;
  for (const char* word : {"-h", "--help", "-help", "--h"}) {
    SCOPED_TRACE(word);
    // The help word comes second, so it has to be honoured after another option as well.
    Finished run = RunKivo(box, {"--no-open", word});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // With a start position of 0, rfind can match only at the very beginning, so a result of 0
    // means that the output starts with this line.
    EXPECT_EQ(run.out.rfind("Usage: kivo [options]\n", 0), 0u) << run.out;
    for (const char* part : {"--port <text>", "HTTP listen port", "--config-dir <text>", "--no-open",
                             "--reset-settings-password", "kivo status", "kivo stop", "kivo restart",
                             "kivo --install-agent-hooks"}) {
      EXPECT_NE(run.out.find(part), std::string::npos) << part;
    }
  }
  // The unknown option is reported with one dash although it was given with two, and the usage
  // text is held back from standard output.
  Finished wrong = RunKivo(box, {"--portt", "1", "--help"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_NE(wrong.err.find("flag provided but not defined: -portt"), std::string::npos) << wrong.err;
  EXPECT_FALSE(std::filesystem::exists(box.kivo_home()));
}

TEST(ServiceTest, ResettingThePasswordClearsItAndStartsNoService) {
  Sandbox box;
  const uint16_t port = FreePort();
  {
    // A full run comes first, because only a service that had its password set leaves a
    // configuration file with a hash to reset. It is stopped before the reset, so the two do not
    // write the file at the same time.
    auto kivo = StartService(box, port);
    SetUpPassword(port);
    ASSERT_EQ(StopWith(*kivo, SIGTERM), 0);
  }
  const std::string path = InstanceDir(box, port) + "/conf/config.local.json";
  const std::string log_path = InstanceDir(box, port) + "/log/kivo.log";
  const std::string log_before = ReadText(log_path);
  const Json before = ParseJson(ReadText(path));
  // Without a stored hash the reset would have nothing to clear and the checks below would prove
  // little.
  ASSERT_FALSE(before["settings_password_hash"].get<std::string>().empty());

  Finished reset = RunKivo(box, {"--port", std::to_string(port), "--reset-settings-password"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out, "Kivo 设置密码已重置，请重新打开设置页完成安全初始化。\n");
  const Json after = ParseJson(ReadText(path));
  // The key must be gone, not just empty, and the version goes up by exactly one: a file that held
  // 3 has to hold 4 afterwards.
  EXPECT_FALSE(after.contains("settings_password_hash"));
  EXPECT_EQ(after["settings_auth_version"], before["settings_auth_version"].get<int64_t>() + 1);
  // The reset acts before the log is opened and anything is served.
  EXPECT_EQ(ReadText(log_path), log_before);
}

// ---- the browser at start ----------------------------------------------------------

TEST(ServiceTest, TheBrowserOpensAtTheLoggedAddressUnlessToldNotTo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    EnvMap env;
    bool opens;
  };
  // KIVO_NO_OPEN counts only with a value the program knows: "1" keeps the browser shut, while
  // "yes" is ignored and it opens as usual.
  const std::vector<Case> cases = {
      {"by default", {}, {}, true},
      {"an unknown word keeps the default", {}, {{"KIVO_NO_OPEN", "yes"}}, true},
      {"no-open option", {"--no-open"}, {}, false},
      {"KIVO_NO_OPEN", {}, {{"KIVO_NO_OPEN", "1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::string bin = box.root() + "/bin";
    const std::string opened = box.root() + "/opened";
    std::filesystem::create_directories(bin);
    {
      std::FILE* f = std::fopen((bin + "/xdg-open").c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fprintf(f, "#!/bin/sh\nprintf '%%s' \"$*\" > '%s.tmp' && mv '%s.tmp' '%s'\n", opened.c_str(),
                   opened.c_str(), opened.c_str());
      std::fclose(f);
      ::chmod((bin + "/xdg-open").c_str(), 0755);
    }
    EnvMap env = c.env;
    // The box's bin directory goes first so that this xdg-open is found before a real one; the
    // usual PATH stays behind it because the script itself needs mv.
    env["PATH"] = bin + ":" + box.BaseEnv()["PATH"];
    const uint16_t port = FreePort();
    // c.args takes the place of StartService's default --no-open, so cases with empty args really
    // leave the opening to the program.
    auto kivo = StartService(box, port, env, c.args);

    if (c.opens) {
      // The service may answer before the opener has run, so its file is awaited for at most 30
      // seconds.
      const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!std::filesystem::exists(opened) && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const std::string log = ReadText(InstanceDir(box, port) + "/log/kivo.log");
      const std::string url = ReadText(opened);
      ASSERT_FALSE(url.empty());
      // The newline after the address makes the match cover the whole logged address, so a longer
      // one that merely begins the same way would fail.
      EXPECT_NE(log.find("kivo listening on " + url + "\n"), std::string::npos) << log << url;
      EXPECT_EQ(url.back(), '/');
      EXPECT_NE(url.find(":" + std::to_string(port) + "/"), std::string::npos);
    }
    EXPECT_EQ(StopWith(*kivo, SIGTERM), 0);
    // Checked after the exit, so it covers the service's whole run and not just the time up to its
    // first answer.
    if (!c.opens) {
      EXPECT_FALSE(std::filesystem::exists(opened));
    }
  }
}

// A first start on a machine without a user session bus: the opener's
// chatter goes to the log file only, autostart says once what is missing and
// how to switch it off, and the log names the loopback address for the
// first password.
TEST(ServiceTest, AFirstStartKeepsTheTerminalForKivosOwnLines) {
  Sandbox box;
  const std::string opened = box.root() + "/opened";
  auto script = [&](const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen((box.bin() + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ::chmod((box.bin() + "/" + name).c_str(), 0755);
  };
  // Chatters on both output streams and creates the marker file last, so the marker means that
  // both lines have been printed.
  script("xdg-open", "#!/bin/sh\necho 'opener chatter on its output'\n"
                     "echo 'xdg-open: no method available for opening' >&2\n: > '" + opened + "'\n");
  // Fails as systemctl does where no user bus can be reached, whatever arguments it is given, so
  // the outcome does not depend on the machine running the test.
  script("systemctl", "#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
  const uint16_t port = FreePort();
  const std::string log_path = InstanceDir(box, port) + "/log/kivo.log";
  auto kivo = StartService(box, port, {}, {});
  // Both conditions are needed: the marker shows that the script ran, the log line that its output
  // arrived. Stopping the service earlier could cut the output short.
  EXPECT_TRUE(WaitUntil([&] {
    return std::filesystem::exists(opened) &&
           ReadText(log_path).find("xdg-open: no method available for opening") != std::string::npos;
  })) << ReadText(log_path);
  ASSERT_EQ(StopWith(*kivo, SIGTERM), 0);

  const std::string log = ReadText(log_path);
  // The leading space expects something in front of the text, so the opener's line must not stand
  // bare at the start of a log line.
  EXPECT_NE(log.find(" opener chatter on its output\n"), std::string::npos) << log;
  for (const std::string& terminal : {kivo->Stdout(), kivo->Stderr()}) {
    EXPECT_EQ(terminal.find("opener chatter"), std::string::npos) << terminal;
    EXPECT_EQ(terminal.find("no method available"), std::string::npos) << terminal;
  }
  // Counts occurrences, because a plain find could not tell a message logged once from one
  // repeated at each failed step.
  auto count = [&log](const std::string& part) {
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("automatic startup needs a user session bus for systemctl --user"), 1u) << log;
  // The hint has to name both the setting and the full path of this instance's file, so that a
  // reader can act on it directly.
  EXPECT_NE(log.find("\"auto_start_enabled\": false in " + InstanceDir(box, port) + "/conf/config.local.json"),
            std::string::npos)
      << log;
  // The specific bus message replaces the general failure line; both together would report one
  // cause twice.
  EXPECT_EQ(count("failed to enable automatic startup"), 0u) << log;
  // The closing newline pins the end of the address, so nothing may follow the slash after the
  // port.
  EXPECT_EQ(count("no settings password yet: choose it in a browser on this machine at http://127.0.0.1:" +
                  std::to_string(port) + "/\n"),
            1u)
      << log;
}

}  // namespace
}  // namespace kivo::e2e
