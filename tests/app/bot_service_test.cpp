// The bot service over a real configuration file, real stores and Managers,
// with the configuration test, the app-name lookup and the developer-console
// run replaced by functions the tests control.

#include "app/bot_service.h"

#include <archive.h>
#include <archive_entry.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

#include "app/bot_records.h"
#include "app/config_agents.h"
#include "app/config_file.h"
#include "common/http_client.h"
#include "httpapi/http_server.h"
#include "httpapi/server.h"
#include "httpapi/settings_session.h"
#include "session/manager_test_support.h"
#include "store/sqlite_store.h"
#include "test_support.h"

namespace kivo::app {
namespace {

using testing::Slurp;
using testing::SlurpJson;
using testing::TempDir;
namespace fs = std::filesystem;

// Offers codex if the configuration has it, without looking for a program, so results do not
// depend on what the machine has installed.
std::vector<AgentOption> DetectCodex(const std::vector<AgentConfig>& agents) {
  std::vector<AgentOption> out;
  for (const AgentConfig& a : agents) {
    if (a.ID == "codex") out.push_back({a.ID, a.Name, a.Kind, a.Command});
  }
  return out;
}

// A bridge that records its credentials and whether it was retired.
class RecordingBridge : public ReplyBridge {
 public:
  bool Available() override {
    // Each method takes the lock for itself, because bridges are used from the service's threads
    // as well as the test's.
    std::lock_guard lk(mu);
    return !id.empty() && !secret.empty();
  }
  Error Start(const Context&) override {
    std::lock_guard lk(mu);
    ++starts;
    return Error();
  }
  void Stop() override {
    std::lock_guard lk(mu);
    ++stops;
  }
  // Kept apart from Stop, so a test can tell a bridge that was given up for good from one that was
  // merely stopped.
  void Retire() override {
    std::lock_guard lk(mu);
    retired = true;
  }
  // Available takes mu, which is not recursive, so this method must not hold it when calling.
  std::string ConnectionStatus() override { return Available() ? "stopped" : "unconfigured"; }
  void SetAppCredentials(const std::string& i, const std::string& s) override {
    std::lock_guard lk(mu);
    // Both values change under one lock, so Available never sees a new ID with an old secret.
    id = i, secret = s;
  }
  void SetDefaultStartSessionName(const std::string&) override {}
  void SetSessionChatPrefix(const std::string&) override {}
  void SetIgnoreMessagePrefix(const std::string&) override {}
  void SetAutoSummaryPrompt(const std::string&) override {}
  void SetStartPresets(const std::map<std::string, SessionStartPreset>&) override {}
  void SetNamePresets(const std::map<std::string, SessionStartPreset>&) override {}
  void SetDeveloperOpenID(const std::string&) override {}

  std::mutex mu;
  std::string id, secret;
  int starts = 0, stops = 0;
  bool retired = false;
};

// Holds a caller inside an injected function until the test lets it go.
class Gate {
 public:
  // Arms the gate for one caller. It must come before the call that is to be held.
  void Arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  // Called by the injected function.
  void Pass() {
    std::unique_lock lk(mu_);
    if (!armed_) return;
    // Disarming here lets later callers straight through: in the race of two saves the first is
    // held while the second runs to its end.
    armed_ = false;
    entered_ = true;
    cv_.notify_all();
    // Waiting gives up the mutex, so WaitEntered and Open can proceed while the caller is held.
    cv_.wait(lk, [&] { return open_; });
  }
  bool WaitEntered() {
    std::unique_lock lk(mu_);
    // Returns false after 20 seconds, so a function that is never reached fails the test instead
    // of hanging it.
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    // Stays true, so a caller that arrives after Open is not held, and opening twice does no harm.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, entered_ = false, open_ = false;
};

// Builds the service from its real parts in the order they depend on each other: configuration
// file, store, Manager, settings, server, then the bot service. What would reach the outside is
// injected, and those functions share the lists, gates and semaphores below with the test.
class BotFixture {
 public:
  // The main Manager is built with the options and launcher given (its
  // default launcher without one).
  explicit BotFixture(const std::function<void(Config&)>& edit = nullptr, session::ManagerOptions options = {},
                      std::shared_ptr<session::Launcher> launcher = nullptr) {
    path = dir / "config.local.json";
    Config c = DefaultConfig();
    MigrateAgentDefinitions(c);
    c.DefaultAgentID = "codex";
    // Runs last, so a test can override any default before the file is written.
    if (edit) edit(c);
    EXPECT_TRUE(WriteConfigFile(path, c).ok());
    // The configuration is read back from disk with an empty environment, so variables set on the
    // machine cannot change it.
    auto loaded = LoadConfig(path, testing::FixedEnv({}));
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    auto opened = store::SQLite::Open(dir / "kivo.db");
    EXPECT_TRUE(opened.ok());
    mainStore = std::shared_ptr<store::SQLite>(std::move(*opened));
    manager = session::NewManager(mainStore, std::move(launcher), std::move(options));
    mainBridge = std::make_shared<RecordingBridge>();
    // The main bridge starts with the credentials in the file, so a configured default bot is
    // available before any save.
    mainBridge->SetAppCredentials(loaded->Effective.LarkAppID, loaded->Effective.LarkAppSecret);
    RuntimeApplyDeps deps;
    deps.detect_agents = DetectCodex;
    // No network interfaces, so the machine's addresses do not enter the settings.
    deps.interfaces = [] { return std::vector<NetworkInterface>{}; };
    settings = std::make_shared<AppConfigService>(path, *loaded, manager, mainBridge, deps);
    auto front = httpapi::NewServer(manager, dir / "data/uploads", settings);
    EXPECT_TRUE(front.ok());
    server = *front;

    BotServiceDeps d;
    d.settings = settings;
    d.mainServer = server;
    d.dataDir = dir.path();
    d.defaultStore = mainStore;
    d.defaultUploads = dir / "data/uploads";
    d.env = testing::FixedEnv({});
    // Called for bots that have a runtime of their own. bridges keeps them in order of creation,
    // so bridges[0] is the first further bot's.
    d.newReplyBridge = [this](const Config&, std::shared_ptr<session::Manager>, const std::string&) {
      auto b = std::make_shared<RecordingBridge>();
      std::lock_guard lk(mu);
      bridges.push_back(b);
      return std::shared_ptr<ReplyBridge>(b);
    };
    // The credentials are recorded before the gate, so a test that is still held already counts.
    // mu is released by then: a held caller that kept it would block the second save and Tests().
    // The result is read after the gate, so it can still be changed meanwhile.
    d.test = [this](const httpapi::RuntimeConfig& rc) {
      {
        std::lock_guard lk(mu);
        tested.push_back(rc.LarkAppID + "/" + rc.LarkAppSecret + "/" + rc.LarkNotifyReceiveID);
      }
      testGate.Pass();
      std::lock_guard lk(mu);
      return testResult;
    };
    // The name contains the app ID, so a test can tell which app was looked up, and the counter
    // shows when no lookup took place.
    d.appName = [this](const Context&, const std::string& app_id, const std::string&) -> Result<std::string> {
      std::lock_guard lk(mu);
      ++appNameCalls;
      return "App " + app_id;
    };
    // Derives the receive ID from the address: the "owner" that the setup function returns becomes
    // "ou_owner".
    d.resolveOwner = [](const Context&, const std::string&, const std::string&,
                        const std::string& email) -> Result<std::string> { return "ou_" + email; };
    d.lifetime = lifetime;
    d.setup = [this](const httpapi::BotCreationContext& ctx, const std::string&, const std::string&,
                     const std::string& mode, const std::string&) -> Result<CreatedFeishuApp> {
      setupGate.Pass();
      // exchange lets exactly one run be held. The run that follows finds false and goes on.
      if (holdRun.exchange(false)) {
        runHeld.release();
        // Held until the run's context ends; the bound only keeps a fault from hanging the test.
        const bool ended = ctx.Ctx.WaitFor(std::chrono::seconds(20));
        // Stored before the release, so a test that has acquired runLeft reads the final value.
        heldRunEnded = ended;
        runLeft.release();
        // The context's own error is passed on, so callers can recognise a cancellation by its
        // kind.
        return ended ? ctx.Ctx.Err() : Error::New("the run's context never ended");
      }
      CreatedFeishuApp app{"cli_created", "created-secret", "Created", "owner", {}};
      // Apps are returned in list mode alone. A creation uses the credentials above.
      if (mode == "list") app.Apps = {{"cli_a", "A"}};
      return app;
    };
    d.backup = [this](const Context& ctx, store::SQLite& db, const std::string& dataDir, const std::string& baseDir,
                      const std::string& uploadsDir, const BotConfig& bot,
                      const std::vector<session::Session>& sessions) {
      // The deletion is held after it was accepted but before the backup writes anything.
      backupGate.Pass();
      return BackupBot(ctx, db, dataDir, baseDir, uploadsDir, bot, sessions);
    };
    bots = std::make_shared<AppBotService>(std::move(d));
  }
  ~BotFixture() {
    // Members are destroyed in reverse order, so mu and the gates would go before bots. Closing
    // here happens while the injected functions still have them, and while the main Manager is
    // still running.
    bots->Close();
    manager->Shutdown();
  }

  httpapi::BotConfig Bot(std::string id, std::string name, std::string app_id, std::string secret = "s",
                         std::string receive = "ou_1") {
    httpapi::BotConfig b;
    b.ID = std::move(id);
    b.Name = std::move(name);
    b.AppID = std::move(app_id);
    b.AppSecret = std::move(secret);
    b.ReceiveID = std::move(receive);
    b.DefaultAgentID = "codex";
    return b;
  }
  Result<httpapi::BotConfig> Save(const httpapi::BotConfig& b) { return bots->SaveBot(Context::Background(), b); }
  size_t Tests() {
    // Saves on other threads append to tested, so even its size is read under the lock.
    std::lock_guard lk(mu);
    return tested.size();
  }
  void SetTestResult(httpapi::LarkConfigTestResult r) {
    std::lock_guard lk(mu);
    testResult = std::move(r);
  }

  TempDir dir;
  std::string path;
  // The service's lifetime as the service gives it to the bot service.
  std::pair<Context, std::function<void()>> life = Context::WithCancel(Context::Background());
  // Shares its end with life, which must be declared first. Calling life.second() ends it, as when
  // the service stops.
  Context lifetime = life.first;
  std::shared_ptr<store::SQLite> mainStore;
  std::shared_ptr<session::Manager> manager;
  std::shared_ptr<RecordingBridge> mainBridge;
  std::shared_ptr<AppConfigService> settings;
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<AppBotService> bots;

  std::mutex mu;
  std::vector<std::shared_ptr<RecordingBridge>> bridges;
  std::vector<std::string> tested;
  httpapi::LarkConfigTestResult testResult{true, {}};
  int appNameCalls = 0;
  Gate testGate, setupGate, backupGate;
  // The next developer-console run waits for its context to end.
  std::atomic<bool> holdRun{false}, heldRunEnded{false};
  // Both start at zero: acquiring runHeld waits until a run is inside, acquiring runLeft until it
  // is on its way out.
  std::binary_semaphore runHeld{0}, runLeft{0};
};

// ---- records ------------------------------------------------------------------

TEST(BotRecords, IdsPromptsAndSessionIdsFollowTheirRules) {
  // Lower-case letters, digits and hyphens, 1 to 64 characters. The ID becomes a folder name under
  // bots/, so a path such as ../x has to be refused.
  struct Case {
    std::string id;
    bool ok;
  } ids[] = {{"default", true}, {"bot-0a", true}, {"", false}, {"Bot", false}, {"a_b", false},
             {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"../x", false}};
  for (const Case& c : ids) EXPECT_EQ(ValidBotID(c.id), c.ok) << c.id;

  auto id = NewBotID();
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(std::regex_match(*id, std::regex("bot-[0-9a-f]{24}"))) << *id;

  std::string han;
  // Each character takes three bytes, so the text is 60000 bytes long and still allowed: the limit
  // counts characters.
  for (int i = 0; i < 20000; ++i) han += "字";
  // Tab, newline and carriage return may stay. Escape is refused, and so is U+0085, a control
  // character encoded as the two bytes c2 85. A byte that is not valid UTF-8 does not refuse the
  // prompt.
  struct Prompt {
    std::string text;
    bool ok;
  } prompts[] = {{han, true},        {han + "字", false},          {"a\tb\nc\r", true},
                 {"a\x1b[0m", false}, {"a\xc2\x85", false},         {"bad \xff byte", true}};
  for (const Prompt& p : prompts) {
    Error err = ValidateBotSystemPrompt(p.text);
    EXPECT_EQ(err.ok(), p.ok) << p.text.substr(0, 20);
    if (!p.ok) {
      EXPECT_EQ(err.message(), "SystemPrompt 不能超过 20000 字或包含终端控制字符");
    }
  }

  // A session ID is used as a single path component, so separators and the two special folder
  // names are refused. Three dots are an ordinary name.
  struct Sid {
    std::string id;
    bool ok;
  } sids[] = {{"sess-1", true}, {"", false}, {".", false}, {"..", false}, {"/x", false}, {"a/b", false},
              {"a\\b", false}, {"...", true}};
  for (const Sid& s : sids) EXPECT_EQ(SafeSessionDataID(s.id), s.ok) << s.id;
}

// ---- saving -------------------------------------------------------------------

TEST(BotSave, RefusedSavesNameTheirReasonAndStoreNothing) {
  // One character above the limit.
  std::string long_prompt(20001, 'x');
  struct Case {
    std::string what;
    std::function<void(httpapi::BotConfig&)> edit;
    httpapi::LarkConfigTestResult test{true, {}};
    std::string error;
  } cases[] = {
      {"prompt", [&](httpapi::BotConfig& b) { b.SystemPrompt = long_prompt; }, {true, {}},
       "SystemPrompt 不能超过 20000 字或包含终端控制字符"},
      {"blank name", [](httpapi::BotConfig& b) { b.Name = "  "; }, {true, {}}, "机器人名称须为 1–40 个字符"},
      {"long name", [](httpapi::BotConfig& b) { b.Name = std::string(41, 'n'); }, {true, {}},
       "机器人名称须为 1–40 个字符"},
      {"no receive id", [](httpapi::BotConfig& b) { b.ReceiveID = " "; }, {true, {}},
       "请填写 App ID、App Secret 和通知接收 ID"},
      {"bad id", [](httpapi::BotConfig& b) { b.ID = "Bad"; }, {true, {}}, "无效机器人 ID"},
      {"unknown id", [](httpapi::BotConfig& b) { b.ID = "bot-x"; }, {true, {}}, "机器人不存在"},
      {"same app", [](httpapi::BotConfig& b) { b.AppID = "cli_first"; }, {true, {}},
       "此飞书应用已接入，不能重复创建机器人"},
      {"failed step", nullptr, {false, {{"配置完整性", true, "必填项已填写"}, {"发送测试通知", false, "boom"}}},
       "发送测试通知：boom"},
      {"no failed step", nullptr, {false, {}}, "飞书连接验证失败"},
  };
  // A new fixture for each case, so nothing stored by one can cause the refusal in the next.
  for (const Case& c : cases) {
    BotFixture f;
    ASSERT_TRUE(f.bots->Start().ok());
    // Saved while the test result is still a success. It gives the duplicate case something to
    // collide with, and the file a content to compare.
    ASSERT_TRUE(f.Save(f.Bot("", "First", "cli_first")).ok()) << c.what;
    const std::string before = Slurp(f.path);
    f.SetTestResult(c.test);
    httpapi::BotConfig b = f.Bot("", "Second", "cli_second");
    // The last two cases leave the bot valid, so the refusal comes from the test result alone.
    if (c.edit) c.edit(b);
    auto saved = f.Save(b);
    ASSERT_FALSE(saved.ok()) << c.what;
    // The failed step gives its name and detail, and the passed step before it is skipped. A
    // failure that names no step gets the general message.
    EXPECT_EQ(saved.error().message(), c.error) << c.what;
    // Comparing the whole file shows that a refused save wrote nothing, not even unrelated fields.
    EXPECT_EQ(Slurp(f.path), before) << c.what;
    EXPECT_EQ(f.bots->ListBots().size(), 1u) << c.what;
  }
}

TEST(BotSave, TheFirstBotIsTheDefaultAndLaterOnesGetRuntimesOfTheirOwn) {
  // The configuration has no bot list at all, which is what makes the first bot the default. An
  // empty list would not.
  BotFixture f;
  ASSERT_TRUE(f.bots->Start().ok());
  // The blanks around each value must be gone before it is stored.
  auto first = f.Save(f.Bot("", " Main ", " cli_main ", " sec ", " ou_main "));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->ID, "default");
  EXPECT_EQ(first->Name, "Main");
  EXPECT_EQ(first->AppName, "App cli_main");
  // The default bot's credentials are also kept in the top-level fields of the file.
  Json file = SlurpJson(f.path);
  EXPECT_EQ(file["lark_app_id"], "cli_main");
  EXPECT_EQ(file["lark_app_secret"], "sec");
  EXPECT_EQ(file["lark_notify_receive_id"], "ou_main");
  // The default bot uses the existing main bridge, so the one bridge counted further down belongs
  // to the second bot.
  EXPECT_EQ(f.mainBridge->id, "cli_main");

  auto second = f.Save(f.Bot("", "Second", "cli_second"));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_TRUE(std::regex_match(second->ID, std::regex("bot-[0-9a-f]{24}"))) << second->ID;
  // A further bot gets its own database and uploads under bots/ and its ID, private to the user.
  const std::string bot_dir = f.dir / ("bots/" + second->ID);
  EXPECT_TRUE(fs::exists(bot_dir + "/kivo.db"));
  EXPECT_EQ(testing::ModeOf(bot_dir + "/kivo.db"), 0600u);
  EXPECT_EQ(testing::ModeOf(bot_dir + "/data/uploads"), 0700u);
  EXPECT_EQ(testing::ModeOf(bot_dir + "/data"), 0700u);
  EXPECT_TRUE(f.bots->BotHandler(second->ID));
  EXPECT_TRUE(f.bots->BotHandler("default"));
  EXPECT_FALSE(f.bots->BotHandler("bot-unknown"));
  ASSERT_EQ(f.bridges.size(), 1u);
  EXPECT_EQ(f.bridges[0]->id, "cli_second");

  auto listed = f.bots->ListBots();
  // The default comes first, then further bots in the order they were saved.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ID, "default");
  EXPECT_EQ(listed[1].ID, second->ID);
  auto statuses = f.bots->ConnectionStatuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].Name, "Second");
  EXPECT_EQ(statuses[1].Status, "stopped");
}

TEST(BotSave, OnlyChangedCredentialsAreTestedAndAnEmptySecretKeepsTheStoredOne) {
  BotFixture f;
  ASSERT_TRUE(f.bots->Start().ok());
  auto saved = f.Save(f.Bot("", "Bot", "cli_a", "secret-a", "ou_a"));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(f.Tests(), 1u);
  // Taken after the first save, so the comparison below shows that the rename caused no further
  // lookup.
  const int names = f.appNameCalls;

  httpapi::BotConfig renamed = *saved;
  renamed.Name = "Renamed";
  renamed.AppSecret.clear();  // what the console sends back
  // The name sent in is ignored, and the one looked up at the first save is kept.
  renamed.AppName = "ignored";
  auto again = f.Save(renamed);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // A new bot name leaves the credentials alone, so there is no second connection test.
  EXPECT_EQ(f.Tests(), 1u);
  EXPECT_EQ(f.appNameCalls, names);
  EXPECT_EQ(again->AppName, "App cli_a");
  EXPECT_EQ(SlurpJson(f.path)["lark_app_secret"], "secret-a");

  renamed.ReceiveID = "ou_b";
  ASSERT_TRUE(f.Save(renamed).ok());
  ASSERT_EQ(f.Tests(), 2u);
  // The receive ID counts as a credential. The stored secret was filled in before the test,
  // although the request had none.
  EXPECT_EQ(f.tested[1], "cli_a/secret-a/ou_b");
}

// ---- races ----------------------------------------------------------------------

TEST(BotSaveRaces, TheSecondOfTwoSavesOfOneAppIsRefusedWhenItStoresLast) {
  // The list is present but empty, so both saves create bots with IDs of their own and the default
  // bot plays no part.
  BotFixture f([](Config& c) { c.Bots = std::vector<BotConfig>{}; });
  ASSERT_TRUE(f.bots->Start().ok());
  f.testGate.Arm();
  auto slow = std::async(std::launch::async, [&] { return f.Save(f.Bot("", "Slow", "cli_same")); });
  // From here the slow save is past its first checks, which found no bot with this app.
  ASSERT_TRUE(f.testGate.WaitEntered());
  auto fast = f.Save(f.Bot("", "Fast", "cli_same"));
  ASSERT_TRUE(fast.ok()) << fast.error().message();
  // The slow save now goes on to store, where the app has to be looked for again because the fast
  // save stored it meanwhile.
  f.testGate.Open();
  auto late = slow.get();
  ASSERT_FALSE(late.ok());
  // Shorter than the message for a duplicate found at the start, so it shows that the later check
  // refused.
  EXPECT_EQ(late.error().message(), "此飞书应用已接入");
  ASSERT_EQ(f.bots->ListBots().size(), 1u);
  EXPECT_EQ(f.bots->ListBots()[0].Name, "Fast");
}

TEST(BotSaveRaces, ASaveOfABotDeletedWhileItsCredentialsWereTestedIsRefused) {
  BotFixture f([](Config& c) { c.Bots = std::vector<BotConfig>{}; });
  ASSERT_TRUE(f.bots->Start().ok());
  auto saved = f.Save(f.Bot("", "Doomed", "cli_d"));
  ASSERT_TRUE(saved.ok());
  httpapi::BotConfig changed = *saved;
  // Without a changed credential the save would skip the connection test and never reach the gate.
  changed.ReceiveID = "ou_new";
  f.testGate.Arm();
  auto save = std::async(std::launch::async, [&] { return f.Save(changed); });
  ASSERT_TRUE(f.testGate.WaitEntered());
  // Deletes the bot completely while the save still holds data it read before. Storing that data
  // would bring the bot back.
  auto deleted = f.bots->DeleteBot(Context::Background(), saved->ID);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  f.testGate.Open();
  auto late = save.get();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "机器人已删除，请刷新页面");
  EXPECT_TRUE(f.bots->ListBots().empty());
}

TEST(BotSaveRaces, ACreationOrListingWhileOneRunsFailsAtOnce) {
  BotFixture f([](Config& c) { c.Bots = std::vector<BotConfig>{}; });
  ASSERT_TRUE(f.bots->Start().ok());
  f.setupGate.Arm();
  httpapi::BotCreationContext ctx;
  // App ID, secret and receive ID are left blank, as a creation gets them from the setup run.
  httpapi::BotConfig request = f.Bot("", "Created", "", "", "");
  auto running = std::async(std::launch::async, [&] { return f.bots->CreateBot(ctx, request); });
  ASSERT_TRUE(f.setupGate.WaitEntered());
  // Returns while the first run is still held, so a second request is turned away instead of
  // queued.
  auto second = f.bots->CreateBot(ctx, request);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "已有机器人正在创建，请等待完成");
  // A listing shares the lock with a creation but has a message of its own.
  auto listing = f.bots->ListFeishuApps(ctx);
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().message(), "已有登录或创建任务正在进行，请等待完成");
  f.setupGate.Open();
  auto created = running.get();
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->AppID, "cli_created");
  EXPECT_EQ(created->ReceiveID, "ou_owner");
  // The lock is free again once the creation has returned.
  auto apps = f.bots->ListFeishuApps(ctx);
  ASSERT_TRUE(apps.ok());
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].AppID, "cli_a");

  // A creation makes its own ID, so a request that brings one is refused even though its name is
  // filled in.
  request.ID = "bot-x";
  auto with_id = f.bots->CreateBot(ctx, request);
  ASSERT_FALSE(with_id.ok());
  EXPECT_EQ(with_id.error().message(), "请填写机器人名称");
}

// ---- runs that end early --------------------------------------------------------

// Sends a request on a connection of its own and closes it without reading the answer.
bool SendAndHangUp(uint16_t port, const std::string& request) {
  // A raw socket is used because an HTTP client would wait for the answer.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Success means the whole request went out in one send. MSG_NOSIGNAL turns a connection closed
  // by the other side into an error, where SIGPIPE would end the test program.
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  ::close(fd);
  return sent;
}

TEST(BotCreationRuns, AListingWhoseBrowserLeftEndsAndTheNextIsServed) {
  const std::string hash = "stored-password-hash";
  // The stored hash and version are what the server checks the cookie signed below against.
  BotFixture f([&](Config& c) {
    c.Bots = std::vector<BotConfig>{};
    c.SettingsPasswordHash = hash;
    c.SettingsAuthVersion = 1;
  });
  ASSERT_TRUE(f.bots->Start().ok());
  // The fixture makes the server before the bot service exists, so the two are joined here.
  f.server->SetBotService(f.bots);
  // Port 0 lets the system choose a free port, which Port() then reports.
  auto listened = httpapi::HttpServer::Listen("127.0.0.1", 0, f.server->GetHandler());
  ASSERT_TRUE(listened.ok()) << listened.error().message();
  std::unique_ptr<httpapi::HttpServer> http = std::move(*listened);
  http->Start();
  // Valid for one hour from now, in seconds since the epoch.
  const int64_t expiry = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  const std::string cookie = std::string(httpapi::kSettingsSessionCookie) + "=" +
                             httpapi::SignSettingsSession(hash, false, 1, expiry, "testnonce-testnonce-testnonce-00");
  const std::string body = R"({"list_apps":true})";
  const std::string address = "http://127.0.0.1:" + std::to_string(http->Port()) + "/api/bots/create";

  // Set before the request is sent, so the run it starts is certain to be held.
  f.holdRun = true;
  ASSERT_TRUE(SendAndHangUp(http->Port(), "POST /api/bots/create HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body));
  // Waits until the run is inside, which shows that the request was accepted and the lock taken.
  f.runHeld.acquire();
  // The browser has gone: the run ends with its request.
  f.runLeft.acquire();
  EXPECT_TRUE(f.heldRunEnded) << "the listing went on after its browser left";

  // The lock goes once the listing has returned, a moment after its run: a
  // refusal until then is tried again.
  HttpRequest next;
  next.method = "POST";
  next.url = address;
  next.headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}};
  next.body = body;
  // Holds an error until the first answer replaces it.
  Result<HttpResponse> answer = Error::New("not sent");
  // Up to 500 tries with pauses of 10 ms, so about five seconds of waiting.
  for (int i = 0; i < 500; ++i) {
    answer = HttpDo(next);
    // A failed request has no body, so it is checked first. Any answer other than the busy message
    // ends the loop, and the assertions below judge it.
    if (!answer || answer->body.find("已有登录或创建任务正在进行") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, "[{\"app_id\":\"cli_a\",\"name\":\"A\"}]\n");
}

TEST(BotCreationRuns, TheServiceStoppingEndsACreationAndItsLock) {
  BotFixture f([](Config& c) { c.Bots = std::vector<BotConfig>{}; });
  ASSERT_TRUE(f.bots->Start().ok());
  f.holdRun = true;
  // This context never ends by itself, so only the service's lifetime can end the run.
  httpapi::BotCreationContext ctx;  // a request that would wait for ever
  httpapi::BotConfig request = f.Bot("", "Created", "", "", "");
  auto running = std::async(std::launch::async, [&] { return f.bots->CreateBot(ctx, request); });
  f.runHeld.acquire();
  f.life.second();  // the service stops
  auto ended = running.get();
  ASSERT_FALSE(ended.ok());
  // The caller gets the cancellation itself, not a general failure of the setup.
  EXPECT_TRUE(ended.error().Is(Context::ErrCanceled())) << ended.error().message();
  EXPECT_TRUE(f.heldRunEnded);
  // Nothing is left holding the lock.
  auto apps = f.bots->ListFeishuApps(httpapi::BotCreationContext{});
  // holdRun was used up by the first run, so this listing would fail only if the lock were still
  // taken.
  EXPECT_TRUE(apps.ok()) << apps.error().message();
}

// ---- start ----------------------------------------------------------------------

TEST(BotStart, ALegacyBotBecomesTheDefaultRecordAndAnEmptyListRetiresTheMainRuntime) {
  {
    // Credentials in the top-level fields and no bot list: this is the older layout that Start
    // turns into a record.
    BotFixture f([](Config& c) {
      c.LarkAppID = "cli_old";
      c.LarkAppSecret = "old";
      c.LarkNotifyReceiveID = "ou_old";
    });
    ASSERT_TRUE(f.bots->Start().ok());
    // Read from the file, so the new record is known to be saved and not just held in memory.
    Json bots = SlurpJson(f.path)["bots"];
    ASSERT_EQ(bots.size(), 1u);
    EXPECT_EQ(bots[0]["id"], "default");
    EXPECT_EQ(bots[0]["name"], "Kivo");
    EXPECT_EQ(bots[0]["app_id"], "cli_old");
    EXPECT_FALSE(f.manager->Retired());
  }
  {
    // An empty list means that no bot is wanted, so the main runtime is retired. A missing list,
    // as above, keeps it.
    BotFixture f([](Config& c) { c.Bots = std::vector<BotConfig>{}; });
    ASSERT_TRUE(f.bots->Start().ok());
    EXPECT_TRUE(f.manager->Retired());
    EXPECT_TRUE(f.bots->ConnectionStatuses().empty());
    auto saved = f.Save(f.Bot("", "After", "cli_after"));
    ASSERT_TRUE(saved.ok());
    // Once the main runtime is retired, a new bot gets a generated ID and a runtime of its own.
    EXPECT_NE(saved->ID, "default");
  }
  {
    BotFixture f([](Config& c) { c.Bots = std::vector<BotConfig>{{"Bad_ID", "x", "", "cli", "s", "ou", "codex", "", ""}}; });
    // An ID that breaks the rules stops the start, and the message names it so the entry can be
    // found in the file.
    Error err = f.bots->Start();
    EXPECT_EQ(err.message(), "无效机器人 ID：Bad_ID");
  }
}

TEST(BotStart, WhatAnInterruptedBackupLeftIsRemovedAndTheNextDeletionIsWhole) {
  BotFixture f([](Config& c) { c.Bots = std::vector<BotConfig>{}; });
  // Has a finished backup's name, so its complete files stay and just the partial archive goes.
  const std::string cut = f.dir / "deleted-bots/bot-cut-0001";
  fs::create_directories(cut);
  testing::Spit(cut + "/bot.json", "{}");
  testing::Spit(cut + "/files.tar.gz.partial", "half an archive");
  // The folder itself is marked as partial, so it goes whole, with the files that look complete.
  const std::string unfinished = f.dir / "deleted-bots/bot-cut-0002.partial";
  fs::create_directories(unfinished);
  testing::Spit(unfinished + "/bot.json", "{\"app_secret\":\"s\"}");
  testing::Spit(unfinished + "/kivo.db", "a database");
  ASSERT_TRUE(f.bots->Start().ok());
  EXPECT_TRUE(fs::exists(cut + "/bot.json"));
  EXPECT_FALSE(fs::exists(cut + "/files.tar.gz.partial"));
  EXPECT_FALSE(fs::exists(unfinished));

  // One left while the service ran goes with the next deletion.
  testing::Spit(cut + "/kivo.db.partial", "half a database");
  auto saved = f.Save(f.Bot("", "Gone", "cli_gone"));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  // The deletion clears leftovers of earlier backups as well as making its own, so the service
  // need not be restarted for that.
  auto deleted = f.bots->DeleteBot(Context::Background(), saved->ID);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_FALSE(fs::exists(cut + "/kivo.db.partial"));
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(deleted->BackupPath)) made.push_back(e.path().filename().string());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"bot.json", "files.tar.gz", "kivo.db"}));
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(f.dir / "deleted-bots")) backups.push_back(e.path().string());
  std::sort(backups.begin(), backups.end());
  std::vector<std::string> want = {cut, deleted->BackupPath};
  // The new backup's name begins with a random bot ID, so its place next to bot-cut-0001 varies.
  // Both lists are sorted for that reason.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(backups, want);
}

// ---- deletion -------------------------------------------------------------------

session::Session StoredSession(std::string id, std::string status, bool live) {
  // Builds a record that goes straight into a store without a Manager. Status and live are set
  // apart, so a test can store combinations that no running process stands behind.
  session::Session s;
  s.ID = std::move(id);
  s.Name = s.ID;
  s.Status = session::ParseSessionStatus(status).value();
  s.Live = live;
  s.CreatedAt = s.UpdatedAt = std::chrono::system_clock::now();
  return s;
}

std::vector<std::string> ArchiveNames(const std::string& path) {
  // Names come back in the order they are stored, so callers check the order of the walk along
  // with the contents.
  std::vector<std::string> names;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.push_back(archive_entry_pathname(e));
  archive_read_free(a);
  return names;
}

TEST(BotDelete, AFurtherBotLeavesABackupOfItsRecordDatabaseAndFiles) {
  BotFixture f([](Config& c) { c.Bots = std::vector<BotConfig>{}; });
  ASSERT_TRUE(f.bots->Start().ok());
  auto saved = f.Save(f.Bot("", "Gone", "cli_gone", "gone-secret"));
  ASSERT_TRUE(saved.ok());
  const std::string id = saved->ID;
  const std::string bot_dir = f.dir / ("bots/" + id);
  // Sessions go into the bot's own store through a second connection.
  {
    // The bot's own runtime did not create these sessions, so the counts below come from what the
    // store holds.
    auto own = store::SQLite::Open(bot_dir + "/kivo.db");
    ASSERT_TRUE(own.ok());
    ASSERT_TRUE((*own)->CreateSession(Context::Background(), StoredSession("sess-1", "running", true)).ok());
    ASSERT_TRUE((*own)->CreateSession(Context::Background(), StoredSession("sess-2", "waiting", true)).ok());
    ASSERT_TRUE((*own)->Close().ok());
  }
  // One session has a session folder and the other an upload, so both kinds of files must reach
  // the archive.
  fs::create_directories(bot_dir + "/data/sessions/sess-1");
  testing::Spit(bot_dir + "/data/sessions/sess-1/route.json", "{}");
  fs::create_directories(bot_dir + "/data/uploads/sess-2");
  testing::Spit(bot_dir + "/data/uploads/sess-2/a.png", "png");

  auto preview = f.bots->PreviewBotDeletion(Context::Background(), id);
  ASSERT_TRUE(preview.ok()) << preview.error().message();
  EXPECT_EQ(preview->Sessions, 2);
  // Only sess-1 is running. sess-2 is waiting, so it counts as a session but not as running.
  EXPECT_EQ(preview->Running, 1);

  auto deleted = f.bots->DeleteBot(Context::Background(), id);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  // An empty warning means the clean-up after the backup met no trouble.
  EXPECT_EQ(deleted->Warning, "");
  const std::string backup = deleted->BackupPath;
  EXPECT_EQ(fs::path(backup).parent_path().string(), f.dir / "deleted-bots");
  // The backup's name is the bot's ID, a hyphen and a further part, so backups can be matched to
  // their bot.
  EXPECT_EQ(fs::path(backup).filename().string().rfind(id + "-", 0), 0u);
  EXPECT_EQ(testing::ModeOf(f.dir / "deleted-bots"), 0700u);
  EXPECT_EQ(testing::ModeOf(backup), 0700u);
  for (const char* file : {"bot.json", "kivo.db", "files.tar.gz"}) {
    // The record holds the app secret in plain text, so the files must be readable by their owner
    // alone.
    EXPECT_EQ(testing::ModeOf(backup + "/" + file), 0600u) << file;
  }
  const std::string record = Slurp(backup + "/bot.json");
  // The record ends with its closing brace, without a newline.
  EXPECT_EQ(record.back(), '}');
  EXPECT_EQ(SlurpJson(backup + "/bot.json")["app_secret"], "gone-secret");
  // Opening the copy as a store proves that it is a usable database and not just a file of the
  // right name.
  auto copy = store::SQLite::Open(backup + "/kivo.db");
  ASSERT_TRUE(copy.ok());
  auto kept = (*copy)->ListSessions(Context::Background());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->size(), 2u);
  // The sessions folder is archived whole and so has an entry of its own. Uploads are added for
  // each session, so there is no entry for the uploads folder.
  EXPECT_EQ(ArchiveNames(backup + "/files.tar.gz"),
            (std::vector<std::string>{"sessions", "sessions/sess-1", "sessions/sess-1/route.json", "uploads/sess-2",
                                      "uploads/sess-2/a.png"}));

  EXPECT_FALSE(fs::exists(bot_dir + "/data/sessions"));
  EXPECT_FALSE(fs::exists(bot_dir + "/data/uploads/sess-2"));
  // The bot's files are removed, but its original database stays where it was.
  EXPECT_TRUE(fs::exists(bot_dir + "/kivo.db"));
  EXPECT_FALSE(f.bots->BotHandler(id));
  EXPECT_TRUE(f.bridges[0]->retired);
  EXPECT_TRUE(f.bots->ListBots().empty());
  // The list stays in the file as an empty array. If it were missing, the next bot saved would
  // become the default.
  EXPECT_EQ(SlurpJson(f.path)["bots"], Json::array());

  auto twice = f.bots->DeleteBot(Context::Background(), id);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "机器人不存在或已删除");
}

TEST(BotDelete, EveryFrontIsServedWhileABackupRunsAndTheBotCannotBeSavedMeanwhile) {
  const std::string hash = "stored-password-hash";
  BotFixture f([&](Config& c) {
    c.Bots = std::vector<BotConfig>{};
    c.SettingsPasswordHash = hash;
    c.SettingsAuthVersion = 1;
  });
  ASSERT_TRUE(f.bots->Start().ok());
  f.server->SetBotService(f.bots);
  auto saved = f.Save(f.Bot("", "Gone", "cli_gone", "gone-secret"));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  const std::string id = saved->ID;
  // Gives the archive something to hold, so the finished backup can be checked at the end.
  fs::create_directories(f.dir / ("bots/" + id + "/data/sessions/sess-1"));
  testing::Spit(f.dir / ("bots/" + id + "/data/sessions/sess-1/route.json"), "{}");
  auto listened = httpapi::HttpServer::Listen("127.0.0.1", 0, f.server->GetHandler());
  ASSERT_TRUE(listened.ok()) << listened.error().message();
  std::unique_ptr<httpapi::HttpServer> http = std::move(*listened);
  http->Start();
  const int64_t expiry = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  const std::string cookie = std::string(httpapi::kSettingsSessionCookie) + "=" +
                             httpapi::SignSettingsSession(hash, false, 1, expiry, "testnonce-testnonce-testnonce-00");
  const std::string base = "http://127.0.0.1:" + std::to_string(http->Port());

  // The backup is held half-way until every request below has its answer.
  f.backupGate.Arm();
  auto deletion = std::async(std::launch::async, [&] { return f.bots->DeleteBot(Context::Background(), id); });
  // A failed assertion still lets the backup go, so the deletion ends.
  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.Open(); }
  } open_on_exit{f.backupGate};
  // From here the deletion is inside the backup, and whatever it locks at that point is locked.
  ASSERT_TRUE(f.backupGate.WaitEntered());

  // The two 404 answers are as good as the 200s: the request reached the handler, which did not
  // find the session, instead of waiting for the backup.
  struct Case {
    std::string what, method, target;
    int status;
  } cases[] = {
      {"the settings", "GET", "/api/config", 200},
      {"the bot list", "GET", "/api/bots", 200},
      {"a hook of the main front", "POST", "/api/sessions/sess-404/hook/turn-ended", 404},
      {"a hook of the bot being deleted", "POST", "/bots/" + id + "/api/sessions/sess-404/hook/turn-ended", 404},
      {"the bot's own sessions", "GET", "/bots/" + id + "/api/sessions", 200},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = base + c.target;
    req.headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}};
    if (c.method == "POST") req.body = "{}";
    req.timeout = std::chrono::seconds(10);  // only keeps a fault from hanging the test
    auto answer = HttpDo(req);
    ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.error().message();
    EXPECT_EQ(answer->status, c.status) << c.what << ": " << answer->body;
  }
  // The app ID is unchanged and the blank secret stands for the stored one, so nothing but the
  // running deletion can refuse this save.
  auto resaved = f.Save(f.Bot(id, "Renamed", "cli_gone", ""));
  ASSERT_FALSE(resaved.ok());
  EXPECT_EQ(resaved.error().message(), "机器人正在删除，无法保存");
  // A zero wait reports timeout while the deletion is still running, which shows that all the
  // answers above came during the backup.
  EXPECT_EQ(deletion.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the backup was not held";

  // The guard opens the gate again at the end of the test, which has no effect.
  f.backupGate.Open();
  auto deleted = deletion.get();
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  for (const char* file : {"bot.json", "kivo.db", "files.tar.gz"}) {
    EXPECT_TRUE(fs::is_regular_file(deleted->BackupPath + "/" + file)) << file;
  }
  // No session is in the store, so no uploads are listed, but the sessions folder is archived as
  // it lies on disk.
  EXPECT_EQ(ArchiveNames(deleted->BackupPath + "/files.tar.gz"),
            (std::vector<std::string>{"sessions", "sessions/sess-1", "sessions/sess-1/route.json"}));
  EXPECT_TRUE(f.bots->ListBots().empty());
  EXPECT_EQ(SlurpJson(f.path)["bots"], Json::array());
  EXPECT_FALSE(f.bots->BotHandler(id));
}

// The confirmation counts a live session as it is now: a key typed into a
// waiting shell makes it running, and the store writer commits that only a
// while later (here long after).
TEST(BotDelete, ThePreviewCountsALiveSessionAsItsRuntimeHasIt) {
  using namespace std::chrono_literals;
  using session::SessionStatus;
  TempDir shells;
  fs::create_directories(shells / "home");
  fs::create_directories(shells / "work");
  // The store writer gathers changes for 500 ms, which leaves a span in which the runtime and the
  // store disagree.
  BotFixture f(nullptr, {.StoreGatherDelay = 500ms},
               std::make_shared<session::testing::TestLauncher>(shells / "work", shells / "home"));
  ASSERT_TRUE(f.bots->Start().ok());
  auto saved = f.Save(f.Bot("", "Main", "cli_main"));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->ID, "default");
  // Short delays let the new shell settle into waiting quickly.
  f.manager->SetWaitingTransitionDelays(20ms, 20ms);
  session::Session shell;
  shell.LastCWD = shells / "work";
  auto made = f.manager->CreateSessionFromTemplate(Context::Background(), "live", shell, session::AgentConfig{});
  ASSERT_TRUE(made.found) << made.err.message();
  auto rt = f.manager->GetRuntime(made.session.ID);
  ASSERT_TRUE(rt);
  auto stored_status = [&] {
    auto got = f.mainStore->GetSession(Context::Background(), rt->ID());
    // Returned when the session is not stored yet or cannot be read. It differs from waiting, so
    // the wait below simply goes on.
    return got.ok() && got->found ? got->value.Status : SessionStatus::kFailed;
  };
  // Both sides must say waiting before the key is typed. Otherwise the store might still hold an
  // earlier running state, and the last count would prove nothing.
  ASSERT_TRUE(session::testing::Eventually([&] {
    return rt->Snapshot().Status == SessionStatus::kWaiting && stored_status() == SessionStatus::kWaiting;
  }));
  // Keeps the shell from falling back to waiting between the key and the second preview.
  f.manager->SetWaitingTransitionDelays(10min, 10min);
  auto waiting = f.bots->PreviewBotDeletion(Context::Background(), "default");
  ASSERT_TRUE(waiting.ok()) << waiting.error().message();
  EXPECT_EQ(waiting->Sessions, 1);
  EXPECT_EQ(waiting->Running, 0);

  ASSERT_FALSE(rt->WriteInput("a"));
  ASSERT_EQ(rt->Snapshot().Status, SessionStatus::kRunning);
  auto running = f.bots->PreviewBotDeletion(Context::Background(), "default");
  ASSERT_TRUE(running.ok()) << running.error().message();
  EXPECT_EQ(running->Sessions, 1);
  // The store was last seen with waiting, so the count has to come from the live runtime.
  EXPECT_EQ(running->Running, 1);
}

TEST(BotDelete, RefusedDeletionsChangeNothing) {
  struct Case {
    std::string what;
    std::function<void(BotFixture&, const std::string& id)> prepare;
    std::string error_prefix;
    bool backup_dir;
  } cases[] = {
      {"unsafe session id",
       [](BotFixture& f, const std::string&) {
         // Put into the store directly. The ID would lead outside the session's own folder when
         // files are removed, so the whole deletion is refused.
         ASSERT_TRUE(f.mainStore->CreateSession(Context::Background(), StoredSession("a/b", "waiting", false)).ok());
       },
       "无效会话 ID，未执行删除", false},
      {"no deleted-bots folder",
       [](BotFixture& f, const std::string&) { testing::Spit(f.dir / "deleted-bots", "a file in the way"); },
       "备份失败，未删除机器人：", false},
  };
  for (const Case& c : cases) {
    BotFixture f;
    ASSERT_TRUE(f.bots->Start().ok());
    auto saved = f.Save(f.Bot("", "Main", "cli_main"));
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->ID, "default");
    c.prepare(f, saved->ID);
    const std::string before = Slurp(f.path);
    auto deleted = f.bots->DeleteBot(Context::Background(), saved->ID);
    ASSERT_FALSE(deleted.ok()) << c.what;
    // Only the beginning is compared, because the rest of a backup failure depends on the system's
    // error text.
    EXPECT_EQ(deleted.error().message().rfind(c.error_prefix, 0), 0u) << c.what << ": " << deleted.error().message();
    EXPECT_EQ(Slurp(f.path), before) << c.what;
    // False in both cases: the unsafe ID is refused before a backup folder is made, and in the
    // other case the path is still the plain file.
    EXPECT_EQ(fs::is_directory(f.dir / "deleted-bots"), c.backup_dir) << c.what;
    // The main runtime must stay in service, since the bot still exists after a refused deletion.
    EXPECT_FALSE(f.manager->Retired()) << c.what;
    EXPECT_EQ(f.bots->ListBots().size(), 1u) << c.what;
  }
}

TEST(BotDelete, DeletingTheDefaultBotClearsTheTopLevelCredentialsAndRetiresTheMainRuntime) {
  BotFixture f;
  ASSERT_TRUE(f.bots->Start().ok());
  ASSERT_TRUE(f.Save(f.Bot("", "Main", "cli_main", "main-secret", "ou_main")).ok());
  // An exited session, so the deletion has a record to remove but no process to end.
  ASSERT_TRUE(f.mainStore->CreateSession(Context::Background(), StoredSession("sess-9", "exited", false)).ok());
  auto deleted = f.bots->DeleteBot(Context::Background(), "default");
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  Json file = SlurpJson(f.path);
  // value() gives the empty string for a missing field, so a removed field and a blank one both
  // pass.
  EXPECT_EQ(file.value("lark_app_id", ""), "");
  EXPECT_EQ(file.value("lark_app_secret", ""), "");
  EXPECT_EQ(file.value("lark_notify_receive_id", ""), "");
  EXPECT_TRUE(f.manager->Retired());
  EXPECT_TRUE(f.mainBridge->retired);
  auto left = f.mainStore->ListSessions(Context::Background());
  ASSERT_TRUE(left.ok());
  // The main store stays open for the service, so its sessions are removed one by one. They remain
  // in the backup's copy of the database.
  EXPECT_TRUE(left->empty());
  EXPECT_FALSE(f.bots->BotHandler("default"));
}

}  // namespace
}  // namespace kivo::app
