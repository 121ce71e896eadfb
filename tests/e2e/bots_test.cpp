// Several bots in the real executable against the fake platform: the bots
// routes with their access rules and texts, the creation stream, a further
// bot's own front and database, and its deletion with a backup.

#include <archive.h>
#include <archive_entry.h>
#include <sqlite3.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_client.h"
#include "e2e/kivo_process.h"
#include "fakes/lark/fake_lark_platform.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kPassword[] = "bots e2e password";
// Names the second bot in the configuration, in its /bots/ routes and in its folder below the
// instance.
const char kSecond[] = "bot-0123456789abcdef01234567";

// Reads the session ids straight from a database file while the service may be using it. The
// read-only open never creates the file, so a missing database gives an empty list, just like one
// without sessions; an empty result alone does not prove that the file exists.
std::vector<std::string> SessionIDsIn(const std::string& db_path) {
  std::vector<std::string> ids;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when the open fails, and that handle must be closed
    // too.
    sqlite3_close(db);
    return ids;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id FROM sessions ORDER BY id", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  // The statement goes before the connection, because sqlite3_close refuses while a statement is
  // still open. After a failed prepare st is null, and finalizing null does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ids;
}

// Lists the entry names of a gzipped tar without unpacking it; each step to the next header skips
// the data of the entry before. Folders count as entries of their own. A file that cannot be
// opened gives an empty list, and a damaged one gives the names read up to the damage.
std::vector<std::string> ArchiveNames(const std::string& path) {
  std::vector<std::string> names;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) == ARCHIVE_OK) {
    struct archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.push_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return names;
}

// Every test gets its own sandbox, fake platform and service process. The configuration is written
// before the service starts, so both bots exist from its first moment; no password is set yet, so
// a test calls SignIn before it uses the routes that need a cookie.
class BotsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    instance_ = box_.kivo_home() + "/instances/" + std::to_string(port_);
    fs::create_directories(instance_ + "/conf");
    Json cfg = {{"lark_app_id", "cli_main"},
                {"lark_app_secret", "main-secret"},
                {"lark_notify_receive_id", "ou_main"},
                {"bots", Json::array({Json{{"id", "default"}, {"name", "Main"}, {"app_id", "cli_main"},
                                           {"app_secret", "main-secret"}, {"receive_id", "ou_main"}},
                                      Json{{"id", kSecond}, {"name", "Second"}, {"app_id", "cli_second"},
                                           {"app_secret", "second-secret"}, {"receive_id", "ou_second"}}})}};
    std::ofstream(instance_ + "/conf/config.local.json") << JsonDump(cfg);
    // Kept as a member because later runs in the same test, the status command and a restart, must
    // see the same environment.
    env_ = WithFakeCodex(box_);
    env_["KIVO_LARK_OPEN_BASE_URL"] = fake_.BaseURL();
    // The automatic creation gets a browser that ends at once, so its run ends
    // with the closed-window answer and nothing leaves loopback. While
    // hold_browser_ exists it stays instead, without ever opening its
    // endpoint, and names its process in browser_pid_.
    const std::string browser = box_.kivo_home() + "/exiting-browser";
    hold_browser_ = box_.root() + "/hold-browser";
    browser_pid_ = box_.root() + "/browser.pid";
    // The script looks for the hold file each time it is launched, so a test can create that file
    // after the service has started. The process id is written under another name and then moved,
    // so whoever sees browser_pid_ reads a complete number. The exec keeps the same process id for
    // the sleep, so the number stays valid for as long as the browser is held.
    std::ofstream(browser) << "#!/bin/sh\nif [ -e '" << hold_browser_ << "' ]; then echo $$ > '" << browser_pid_
                           << ".new' && mv '" << browser_pid_ << ".new' '" << browser_pid_
                           << "'; exec sleep 600; fi\nexit 0\n";
    fs::permissions(browser, fs::perms::owner_all);
    env_["CHROME_BIN"] = browser;
    env_["KIVO_LARK_CONSOLE_BASE_URL"] = fake_.BaseURL();
    kivo_ = std::make_unique<KivoProcess>(box_, std::vector<std::string>{"--port", std::to_string(port_), "--no-open"},
                                          env_);
    ASSERT_TRUE(kivo_->WaitUntilAnswers(port_)) << kivo_->Stderr();
  }
  // Sets the password of the fresh instance and keeps the cookie that Call sends. It is meant to
  // run once per test, before the first Call.
  void SignIn() {
    Reply setup = Http(port_, "POST", "/api/settings/security/setup",
                       JsonDump(Json{{"password", kPassword}, {"confirm_password", kPassword}}));
    ASSERT_EQ(setup.status, 200) << setup.body;
    cookie_ = CookieOf(setup);
  }
  // Sends a request with the session cookie added to the given headers. It only reads the
  // fixture's members, so tests can also run it on a second thread while the main one watches the
  // process.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             HeaderList extra = {}) {
    extra.emplace_back("Cookie", cookie_);
    return Http(port_, method, target, body, extra);
  }

  // Members are destroyed in reverse order, so the process object goes before the sandbox it runs
  // in and the platform it talks to. Keep kivo_ below both.
  fakes::FakeLarkPlatform fake_;
  Sandbox box_;
  uint16_t port_ = 0;
  std::string instance_;
  EnvMap env_;
  std::unique_ptr<KivoProcess> kivo_;
  std::string cookie_;
  std::string hold_browser_, browser_pid_;
};

TEST_F(BotsE2E, TheBotListNeverShowsASecret) {
  // Every bot's connection is opened at start, and its app name looked up.
  ASSERT_TRUE(fake_.WaitForConnections(2, 20s)) << kivo_->Stderr();
  // The names are looked up after the start and written back to the configuration file, so the
  // file is polled. The size check comes first and keeps the indexing within the list.
  ASSERT_TRUE(WaitUntil([&] {
    Json bots = ParseJson(ReadText(instance_ + "/conf/config.local.json"))["bots"];
    return bots.size() == 2 && bots[0]["app_name"] == "Fake Bot" && bots[1]["app_name"] == "Fake Bot";
  }));

  EXPECT_EQ(Http(port_, "GET", "/api/bots").status, 401);
  SignIn();
  Reply r = Call("GET", "/api/bots");
  ASSERT_EQ(r.status, 200) << r.body;
  Json list = ParseJson(r.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "default");
  EXPECT_EQ(list[1]["id"], kSecond);
  EXPECT_EQ(list[1]["receive_id"], "ou_second");
  for (const Json& b : list) {
    EXPECT_FALSE(b.contains("app_secret")) << b.dump();
    EXPECT_EQ(b["app_secret_set"], true);
  }
  // The closing quote matters: it catches a key ending in secret, such as app_secret, and a value
  // such as second-secret, but not the permitted key app_secret_set, where an underscore follows.
  EXPECT_EQ(r.body.find("secret\""), std::string::npos);
  EXPECT_EQ(r.body.find("main-secret"), std::string::npos);
}

TEST_F(BotsE2E, TheBotRoutesAnswerWithTheirCodesAndTexts) {
  // One request per row, all against the same process, so rows must not leave state behind: the
  // empty session lists hold only because no row creates a session. An empty body_has demands an
  // empty body; any other value needs only to occur somewhere in it.
  struct Case {
    std::string what, method, target, body;
    bool signed_in;
    int status;
    std::string body_has;
  } cases[] = {
      {"save unsigned", "POST", "/api/bots", "{}", false, 401, "请先输入访问密码"},
      {"add with id", "POST", "/api/bots", R"({"id":"default"})", true, 400, "新增机器人不能指定 ID"},
      {"edit without id", "PATCH", "/api/bots", R"({"name":"x"})", true, 400, "缺少机器人 ID"},
      {"bad body", "PATCH", "/api/bots", "{", true, 400, "unexpected EOF"},
      {"other method", "PUT", "/api/bots", "", true, 405, ""},
      {"preview", "GET", std::string("/api/bots?delete_id=") + kSecond, "", true, 200, R"({"sessions":0,"running":0})"},
      {"preview unknown", "GET", "/api/bots?delete_id=bot-nope", "", true, 400, "机器人不存在或数据不可用"},
      {"preview unsigned", "GET", std::string("/api/bots?delete_id=") + kSecond, "", false, 401, "请先输入访问密码"},
      {"create other method", "GET", "/api/bots/create", "", true, 405, ""},
      {"create plain", "POST", "/api/bots/create", R"({"name":"New","default_agent_id":"codex"})", true, 400,
       "飞书登录窗口已关闭或启动失败"},
      {"list apps plain", "POST", "/api/bots/create", R"({"list_apps":true})", true, 400, "飞书登录窗口已关闭或启动失败"},
      {"no slash after the id", "GET", std::string("/bots/") + kSecond, "", true, 404, "404 page not found"},
      {"unknown bot", "GET", "/bots/bot-nope/", "", true, 404, "404 page not found"},
      {"a further bot has no bots routes", "GET", std::string("/bots/") + kSecond + "/api/bots", "", true, 404,
       "404 page not found"},
      {"a further bot's sessions", "GET", std::string("/bots/") + kSecond + "/api/sessions", "", true, 200, "[]"},
      {"a further bot's page", "GET", std::string("/bots/") + kSecond + "/", "", true, 200, "bots.js"},
      {"the default bot under /bots/", "GET", "/bots/default/api/sessions", "", true, 200, "[]"},
      {"lark test unsigned", "POST", "/api/config/lark-test", "{}", false, 401, "请先输入访问密码"},
      {"lark test method", "GET", "/api/config/lark-test", "", true, 405, ""},
      {"lark test blank", "POST", "/api/config/lark-test", R"({"lark_app_id":" "})", true, 200,
       R"("message":"缺少：App ID、App Secret、通知接收 ID")"},
  };
  // Signing in first means the unsigned rows meet an instance that has a password, and are refused
  // for the missing cookie.
  SignIn();
  for (const Case& c : cases) {
    Reply r = c.signed_in ? Call(c.method, c.target, c.body) : Http(port_, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.body_has.empty()) {
      EXPECT_EQ(r.body, "") << c.what;
    } else {
      EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.what << ": " << r.body;
    }
  }
}

TEST_F(BotsE2E, TheCreationStreamIsJSONLinesWithItsHeaders) {
  SignIn();
  Reply r = Call("POST", "/api/bots/create", R"({"name":"New","default_agent_id":"codex"})",
                 {{"Accept", "application/x-ndjson"}});
  // The status is 200 although the run fails: in a stream the failure travels in the last line.
  // The plain form of the same request answers 400.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header("X-Accel-Buffering"), "no");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  // One JSON object a line: the run's first stage, and its end.
  const std::string lines = r.body.substr(0, r.body.size() - 1);
  // The final newline was cut off above, so the last newline left is the one before the last
  // object: from "a\nb\n" the first line is a and the last is b.
  EXPECT_EQ(ParseJson(lines.substr(0, lines.find('\n')))["stage"], "checking_login");
  Json last = ParseJson(lines.substr(lines.rfind('\n') + 1));
  EXPECT_EQ(last["stage"], "error");
  EXPECT_EQ(last["error"], "飞书登录窗口已关闭或启动失败，请重新创建；已保存的登录状态会保留");

  // Another Accept value besides the stream's gets the plain answer.
  Reply mixed = Call("POST", "/api/bots/create", R"({"list_apps":true})",
                     {{"Accept", "application/x-ndjson, application/json"}});
  // Only the exact stream type selects the stream. With a second type in the header the failure is
  // back in the status code, and the body is ordinary JSON.
  EXPECT_EQ(mixed.status, 400);
  EXPECT_EQ(mixed.Header("Content-Type"), "application/json");
}

TEST_F(BotsE2E, AFurtherBotKeepsItsSessionsInItsOwnDatabaseAndLeavesABackupWhenDeleted) {
  SignIn();
  const std::string base = std::string("/bots/") + kSecond;
  Reply created = Call("POST", base + "/api/sessions", JsonDump(Json{{"name", "under second"}}));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = ParseJson(created.body)["id"].get<std::string>();
  const std::string bot_dir = instance_ + "/bots/" + kSecond;
  // Looks into the bot's file directly, because the routes alone would not show which database
  // holds the session. The checks after it make sure that the default bot has it neither on disk
  // nor in its list.
  ASSERT_TRUE(WaitUntil([&] { return SessionIDsIn(bot_dir + "/kivo.db") == std::vector<std::string>{id}; }));
  EXPECT_TRUE(SessionIDsIn(instance_ + "/kivo.db").empty());
  EXPECT_EQ(ParseJson(Call("GET", "/api/sessions").body).size(), 0u);
  EXPECT_EQ(ParseJson(Call("GET", base + "/api/sessions").body).size(), 1u);

  const std::string boundary = "kivoboundary";
  // A multipart body built by hand: each delimiter is two dashes and the boundary, and the closing
  // one has two more dashes at its end. The boundary must match the one in the Content-Type header
  // below.
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shot.png\"\r\n"
                           "Content-Type: image/png\r\n\r\nPNGDATA\r\n--" + boundary + "--\r\n";
  Reply uploaded = Call("POST", base + "/api/sessions/" + id + "/uploads", form,
                        {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  // A search backwards from position 0 can match only at the start, so this checks that the stored
  // path begins with the bot's own upload folder.
  EXPECT_EQ(ParseJson(uploaded.body)["path"].get<std::string>().rfind(bot_dir + "/data/uploads/" + id + "/", 0), 0u)
      << uploaded.body;

  // A separate run of the executable, which has to find the running instance through the shared
  // sandbox and environment.
  Finished status = RunKivo(box_, {"status"}, env_);
  EXPECT_NE(status.out.find(kSecond), std::string::npos) << status.out;

  Json preview = ParseJson(Call("GET", std::string("/api/bots?delete_id=") + kSecond).body);
  EXPECT_EQ(preview["sessions"], 1);

  Reply deleted = Call("DELETE", "/api/bots", JsonDump(Json{{"id", kSecond}}));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  Json d = ParseJson(deleted.body);
  EXPECT_FALSE(d.contains("warning")) << deleted.body;
  const std::string backup = d["backup_path"].get<std::string>();
  EXPECT_EQ(fs::path(backup).parent_path().string(), instance_ + "/deleted-bots");
  // The copy in the backup must open as a database by itself and still hold the session.
  EXPECT_EQ(SessionIDsIn(backup + "/kivo.db"), std::vector<std::string>{id});
  std::vector<std::string> names = ArchiveNames(backup + "/files.tar.gz");
  bool upload_kept = false;
  // Names in the archive are relative to the bot's data folder, so data/uploads/<id>/ appears as
  // uploads/<id>/. The prefix with the session's id shows that this session's upload was kept, not
  // just some folder.
  for (const std::string& n : names) upload_kept = upload_kept || n.rfind("uploads/" + id + "/", 0) == 0;
  EXPECT_TRUE(upload_kept) << ::testing::PrintToString(names);
  // Holds whether the database was removed or merely emptied, since SessionIDsIn gives an empty
  // list for both.
  EXPECT_TRUE(SessionIDsIn(bot_dir + "/kivo.db").empty());
  EXPECT_FALSE(fs::exists(bot_dir + "/data/uploads/" + id));

  // The bot's front has to go at once, without a restart, and a repeated deletion is an error, not
  // a silent success.
  EXPECT_EQ(Call("GET", base + "/api/sessions").status, 404);
  EXPECT_EQ(ParseJson(Call("GET", "/api/bots").body).size(), 1u);
  Reply again = Call("DELETE", "/api/bots", JsonDump(Json{{"id", kSecond}}));
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("机器人不存在或已删除"), std::string::npos);
}

TEST_F(BotsE2E, AStopDuringACreationEndsItAndTheProcessExitsCleanly) {
  SignIn();
  // Must exist before the creation starts, or the browser script ends at once and there is nothing
  // left to interrupt.
  std::ofstream(hold_browser_) << "hold";
  // The request is not answered while the browser is held, so it runs on its own thread and leaves
  // this one free to stop the service.
  auto creation = std::async(std::launch::async, [&] {
    return Call("POST", "/api/bots/create", R"({"name":"New","default_agent_id":"codex"})");
  });
  // Once the process id is there, the browser is running and the creation is under way, so the
  // signal below lands in the middle of it.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(browser_pid_); })) << kivo_->Stderr();
  // Read before the stop and used at the end: signal 0 sends nothing and only asks whether the
  // process still exists.
  const pid_t browser = std::stoi(ReadText(browser_pid_));

  ASSERT_TRUE(kivo_->Signal(SIGTERM));
  EXPECT_EQ(kivo_->Wait(), 0) << kivo_->Stderr();
  EXPECT_EQ(kivo_->Stderr().find("deadline exceeded"), std::string::npos) << kivo_->Stderr();
  // The waiting client must still get a proper answer saying the creation was cancelled, not just
  // a dropped connection.
  Reply answered = creation.get();
  EXPECT_EQ(answered.status, 400) << answered.error;
  EXPECT_NE(answered.body.find("取消"), std::string::npos) << answered.body;
  // The creation's browser went with it.
  EXPECT_TRUE(WaitUntil([&] { return ::kill(browser, 0) != 0; })) << "browser " << browser << " still runs";
}

// The names directly inside a folder, sorted because the file system gives them in no fixed order
// and the tests compare them with literal lists. A folder that does not exist gives an empty list,
// so callers can poll for one that is yet to be made.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(BotsE2E, AKillDuringABackupLeavesNoHalfArchiveAndTheNextStartClearsWhatItLeft) {
  SignIn();
  // Enough session files that the archive takes a while: random bytes do not compress.
  const std::string sessions = instance_ + "/bots/" + kSecond + "/data/sessions/sess-1";
  fs::create_directories(sessions);
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string chunk(256 * 1024, '\0');
    // 160 files of 256 KiB make 40 MiB, which gives the poll below time to catch the archive half
    // written.
    for (int i = 0; i < 160; ++i) {
      random.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      std::ofstream(sessions + "/f" + std::to_string(i), std::ios::binary) << chunk;
    }
  }
  // Runs on its own thread because the service is killed before it can answer; the result is
  // collected later only to end the thread, and its content is ignored.
  auto deletion = std::async(std::launch::async, [&] { return Call("DELETE", "/api/bots", JsonDump(Json{{"id", kSecond}})); });
  // Killed while the archive is being written.
  std::string backup;
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& b : NamesIn(instance_ + "/deleted-bots")) {
      for (const std::string& n : NamesIn(instance_ + "/deleted-bots/" + b)) {
        std::error_code ec;
        // The prefix also matches a temporary name that adds a suffix to the archive's. A size
        // above zero means that writing has begun, not just that the file was created.
        if (n.rfind("files.tar.gz", 0) == 0 && fs::file_size(instance_ + "/deleted-bots/" + b + "/" + n, ec) > 0) {
          backup = instance_ + "/deleted-bots/" + b;
        }
      }
    }
    return !backup.empty();
  })) << kivo_->Stderr();
  ASSERT_TRUE(kivo_->Signal(SIGKILL));
  // An end by signal is reported as 128 plus the signal's number, here 128 + 9 = 137. After this
  // nothing writes to the backup any more, so the folder can be examined at leisure.
  EXPECT_EQ(kivo_->Wait(), 128 + SIGKILL);
  (void)deletion.get();
  std::vector<std::string> left = NamesIn(backup);
  EXPECT_EQ(std::count(left.begin(), left.end(), "files.tar.gz"), 0) << "a half-written archive has a backup's name";
  // Nor has the half-written folder: every folder with a backup's name is whole.
  EXPECT_TRUE(backup.ends_with(".partial")) << backup;
  for (const std::string& b : NamesIn(instance_ + "/deleted-bots")) {
    if (b.ends_with(".partial")) continue;
    EXPECT_EQ(NamesIn(instance_ + "/deleted-bots/" + b), (std::vector<std::string>{"bot.json", "files.tar.gz", "kivo.db"}))
        << b;
  }
  // The deletion was cut short during the backup, so the bot must still be configured: it may
  // leave the configuration only after its backup is complete.
  EXPECT_EQ(ParseJson(ReadText(instance_ + "/conf/config.local.json"))["bots"].size(), 2u);

  // The same port leads to the same instance folder, which is what lets this start find the
  // leftovers. The cookie from before the kill is used again for the deletion below.
  kivo_ = std::make_unique<KivoProcess>(box_, std::vector<std::string>{"--port", std::to_string(port_), "--no-open"},
                                        env_);
  ASSERT_TRUE(kivo_->WaitUntilAnswers(port_)) << kivo_->Stderr();
  // The start removed the unfinished backup, its copy of the bot's secret with it.
  EXPECT_FALSE(fs::exists(backup)) << NamesIn(backup).size() << " entries left in " << backup;
  EXPECT_EQ(NamesIn(instance_ + "/deleted-bots"), std::vector<std::string>{});
  // The deletion done again leaves a whole backup, alone in the folder.
  Reply deleted = Call("DELETE", "/api/bots", JsonDump(Json{{"id", kSecond}}));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  const std::string whole = ParseJson(deleted.body)["backup_path"].get<std::string>();
  // A complete backup has a folder name of its own, not the one with the .partial ending seen
  // before the kill.
  EXPECT_NE(whole, backup);
  EXPECT_EQ(NamesIn(instance_ + "/deleted-bots"), std::vector<std::string>{fs::path(whole).filename().string()});
  EXPECT_EQ(NamesIn(whole), (std::vector<std::string>{"bot.json", "files.tar.gz", "kivo.db"}));
  EXPECT_EQ(ArchiveNames(whole + "/files.tar.gz").size(), 2u + 160u);  // sessions, sess-1 and its files
}

TEST_F(BotsE2E, ABotAddedByHandPassesTheConfigurationTestAndGetsItsOwnFront) {
  SignIn();
  // Forgets what the start sent, so the card found below can only come from this test's request.
  fake_.ClearRequests();
  // The app id carries blanks on both sides, and the configuration test must pass all the same.
  Reply tested = Call("POST", "/api/config/lark-test",
                      JsonDump(Json{{"lark_app_id", " cli_third "}, {"lark_app_secret", "third-secret"},
                                    {"lark_notify_receive_id", "ou_third"}}));
  ASSERT_EQ(tested.status, 200) << tested.body;
  Json result = ParseJson(tested.body);
  EXPECT_EQ(result["ok"], true) << tested.body;
  ASSERT_EQ(result["steps"].size(), 3u) << tested.body;
  EXPECT_EQ(result["steps"][1]["message"], "已向通知接收 ID 发送测试卡片");
  // The test card reached the platform, addressed to the receive id.
  bool card = false;
  for (const auto& r : fake_.Requests("POST /open-apis/im/v1/messages")) {
    // The kind of receive id goes in the query and the id itself in the body, so both are checked
    // on the same request; two requests with one half each would not do.
    card = card || (r.QueryValue("receive_id_type") == "open_id" && r.Body.find("ou_third") != std::string::npos);
  }
  EXPECT_TRUE(card);

  Reply saved = Call("POST", "/api/bots",
                     JsonDump(Json{{"name", "Third"}, {"app_id", "cli_third"}, {"app_secret", "third-secret"},
                                   {"receive_id", "ou_third"}, {"default_agent_id", "codex"}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json bot = ParseJson(saved.body);
  const std::string id = bot["id"].get<std::string>();
  EXPECT_EQ(id.rfind("bot-", 0), 0u);
  EXPECT_EQ(bot["app_name"], "Fake Bot");
  EXPECT_FALSE(bot.contains("app_secret"));
  // The new bot is served at once, with no restart in between, and has a database in a folder of
  // its own.
  EXPECT_EQ(Call("GET", "/bots/" + id + "/api/sessions").status, 200);
  EXPECT_TRUE(fs::exists(instance_ + "/bots/" + id + "/kivo.db"));
  Json stored = ParseJson(ReadText(instance_ + "/conf/config.local.json"))["bots"];
  ASSERT_EQ(stored.size(), 3u);
  // The secret belongs in the configuration file, while the answer to the save above must leave it
  // out.
  EXPECT_EQ(stored[2]["app_secret"], "third-secret");

  // The same app again is refused by the first check.
  Reply twice = Call("POST", "/api/bots",
                     JsonDump(Json{{"name", "Again"}, {"app_id", "cli_third"}, {"app_secret", "x"},
                                   {"receive_id", "ou_third"}, {"default_agent_id", "codex"}}));
  // Name and secret differ from the first save, so the repeated app id alone is enough for the
  // refusal.
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(twice.body.find("此飞书应用已接入，不能重复创建机器人"), std::string::npos) << twice.body;
}

}  // namespace
}  // namespace kivo::e2e
