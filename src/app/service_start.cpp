// The start-up of the service, its wait and its stop. Every resource taken
// registers its release; the releases run last registered first on every way
// out of this function, failures included.

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/autostart.h"
#include "app/bot_runtime.h"
#include "app/bot_service.h"
#include "app/service_lark_bridge.h"
#include "app/config_drop_rules.h"
#include "app/config_file.h"
#include "app/dashboard.h"
#include "app/environment_checker.h"
#include "app/headless_browser_manager.h"
#include "app/paths.h"
#include "app/renderer_profile.h"
#include "app/runtime_record.h"
#include "app/service.h"
#include "app/service_agent_detection.h"
#include "app/service_browser.h"
#include "app/service_card_notifier.h"
#include "app/service_queues.h"
#include "app/settings_service.h"
#include "app/settings_service_apply.h"
#include "app/settings_service_cards.h"
#include "app/settings_service_records.h"
#include "app/version.h"
#include "common/atomic_file.h"
#include "common/lexical_path.h"
#include "common/log.h"
#include "common/open_file_limit.h"
#include "common/quoted_text.h"
#include "common/strings.h"
#include "httpapi/http_server.h"
#include "httpapi/lark_config_test.h"
#include "lark/identity_lookups.h"
#include "httpapi/server.h"
#include "session/manager.h"
#include "store/sqlite_store.h"

namespace kivo::app {
namespace {

constexpr const char* kRuntimeLogic = "startup-fallback-ordinary-round-v1";
constexpr auto kShutdownGrace = std::chrono::seconds(3);

class Releases {
 public:
  Releases() = default;
  Releases(const Releases&) = delete;
  Releases& operator=(const Releases&) = delete;
  ~Releases() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

std::string WorkingDirOrEmpty() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

Result<uint16_t> ListenPort(const std::string& port) {
  if (!IsASCIIDigits(port) || port.size() > 5 ||
      std::stoi(port) > 65535) {
    return Error::New("listen tcp :" + port + ": invalid port");
  }
  return static_cast<uint16_t>(std::stoi(port));
}

void PublishCardTextSettings(const Config& cfg) {
  SetLarkNotifyMaxLines(cfg.LarkNotifyMaxLines);
  SetLarkNotifyFallbackTailLines(cfg.LarkNotifyFallbackTailLines);
  SetLarkNotifyMergeWrappedLines(cfg.LarkNotifyMergeWrappedLines);
  if (Error err = SetLarkNotifyDropLineRules(NormalizeLarkNotifyDropLineRules(cfg.LarkNotifyDropLineRules))) {
    log::Printf("invalid lark_notify_drop_line_patterns: {}", err.message());
  }
}

void UpgradeAgents(const ServiceSeams& seams, store::SQLite& db, const Config& cfg) {
  if (!seams.upgrade_agents) {
    log::Line("startup Agent upgrade skipped: not available in this build");
    return;
  }
  auto stored = db.ListSessions(Context::Background());
  if (!stored) {
    log::Printf("startup Agent upgrade skipped: cannot list sessions: {}", stored.error().message());
    return;
  }
  const AgentConfig agent = AgentConfigByID(cfg.Agents, cfg.DefaultAgentID);
  for (const AgentUpgradeResult& r : seams.upgrade_agents(Context::Background(), *stored, agent)) {
    if (r.Err) {
      log::Printf("startup Agent upgrade failed agent={}: {} output={}", r.Kind, r.Err.message(),
                  QuoteText(r.Output));
    } else {
      log::Printf("startup Agent upgrade completed agent={} before={} after={}", r.Kind,
                  QuoteText(r.BeforeVersion), QuoteText(r.AfterVersion));
    }
  }
}

// A write that a kill cut short left its temporary copy beside the file it was
// to replace, secrets included; nothing reads such a copy again. Only copies
// older than this start go: another instance may be writing in a shared folder.
void RemoveStaleTemporaryFilesAtStart(const std::vector<std::string>& dirs,
                                      std::chrono::system_clock::time_point started) {
  for (const std::string& dir : dirs) {
    RemovedTemporaryFiles removed = RemoveStaleTemporaryFiles(dir, started);
    for (const std::string& path : removed.Paths) log::Printf("removed stale temporary file {}", path);
    if (removed.Err) log::Printf("failed to remove stale temporary files: {}", removed.Err.message());
  }
}

}  // namespace

Error RunService(const StartupOptions& opts, const ServiceSeams& seams, const EnvLookup& env,
                 std::ostream& out) {
  const auto started = std::chrono::system_clock::now();
  // The queues outlive every release: the control route's stop function and
  // the signal handler write into them until the end.
  OneEntryQueue stop_queue, signal_queue, serve_queue;
  // What the releases reach by reference is declared before them.
  std::unique_ptr<httpapi::HttpServer> http;
  std::mutex serve_mu;
  Error serve_result;
  std::thread serve_thread;
  std::optional<SignalDelivery> signals;
  Releases releases;

  // Each session holds descriptors of its own: the soft open-file limit is
  // raised to the hard one before anything is opened (logged once the log is).
  const Result<OpenFileLimitRaise> file_limit = RaiseOpenFileLimit();

  const AgentDetector detect = seams.detect_agents ? seams.detect_agents
                                                    : AgentDetector([](const std::vector<AgentConfig>& a) {
                                                        return DetectAvailableAgentOptions(a);
                                                      });

  // Directories. The data root is made absolute before the working directory
  // changes, so that the later parts find it where the caller meant.
  std::string data_root = DefaultDataDir(env);
  if (!data_root.empty() && data_root.front() != '/') {
    if (std::string cwd = WorkingDirOrEmpty(); !cwd.empty()) data_root = PathClean(cwd + "/" + data_root);
  }
  const std::string port = InstancePort(opts.Port, env);
  auto instance_dir = EnterRuntimeDir(InstanceDataDir(data_root, port));
  if (!instance_dir) return instance_dir.error();

  // Configuration.
  const std::string config_path = ConfigPathForDataDir(opts.ConfigDir, *instance_dir, env);
  if (Error err = EnsureConfigFile(config_path)) return err;
  auto loaded = LoadConfig(config_path, env);
  if (!loaded) return loaded.error();
  auto migrated = ApplyStartupMigrations(config_path, *loaded, detect);
  if (!migrated) return migrated.error();

  if (opts.ResetSettingsPassword) {
    Config& c = loaded->Effective;
    c.SettingsPasswordHash.clear();
    c.SettingsPasswordSkipped = false;
    c.SettingsAuthVersion += 1;
    if (Error err = SaveConfigFile(config_path, c, loaded->Overrides)) return err;
    out << "Kivo 设置密码已重置，请重新打开设置页完成安全初始化。\n";
    out.flush();
    return Error();
  }
  if (!opts.Port.empty()) loaded->Overrides.OverridePort(loaded->Effective, opts.Port);
  const Config cfg = loaded->Effective;
  PublishCardTextSettings(cfg);
  InstallDefaultMessageRegistry();

  // Files of the instance and the log.
  const InstancePaths paths = InstancePathsFor(*instance_dir, env);
  (void)CreateInstanceDirs(paths);  // a step that needs a missing folder fails on its own
  if (Error err = log::OpenFile(paths.LogFile)) {
    log::Printf("failed to open log file: {}", err.message());
  } else {
    releases.Add([] { log::CloseFile(); });
    log::Printf("logging to {}", paths.LogFile);
  }
  log::Printf("kivo runtime_logic={} pid={} cwd={}", kRuntimeLogic, ::getpid(), WorkingDirOrEmpty());
  RemoveStaleTemporaryFilesAtStart(AtomicallyWrittenDirs(paths, config_path, data_root), started);
  if (!file_limit) {
    log::Printf("open file limit not raised: {}", file_limit.error().message());
  } else if (file_limit->now != file_limit->before) {
    log::Printf("open file limit {} (raised from {})", file_limit->now, file_limit->before);
  } else {
    log::Printf("open file limit {}", file_limit->now);
  }

  if (auto exe = ExecutablePath(); !exe) {
    log::Printf("failed to resolve Kivo executable for Codex notify: {}", exe.error().message());
  } else if (seams.ensure_agent_hooks) {
    if (Error err = seams.ensure_agent_hooks(*exe)) {
      log::Printf("failed to install Agent completion hooks: {}", err.message());
    }
  }

  // The main bot runtime.
  auto opened = store::SQLite::Open(paths.DBPath);
  if (!opened) return Error::Wrap("open session store " + paths.DBPath, opened.error());
  std::shared_ptr<store::SQLite> db = std::move(*opened);
  releases.Add([db] { (void)db->Close(); });  // at the stop there is nobody left to tell

  UpgradeAgents(seams, *db, cfg);

  RuntimeApplyDeps deps;
  deps.detect_agents = detect;
  deps.new_notifier = seams.new_notifier;
  // The main runtime's parts, built like every further bot's; its headless
  // renderers are all stopped at the end.
  BotRuntimeSpec spec;
  spec.store = db;
  spec.uploadsDir = paths.UploadsDir;
  spec.recoveryDir = paths.SessionsDir;
  spec.cfg = cfg;
  spec.env = env;
  spec.newNotifier = seams.new_notifier;
  spec.newReplyBridge = seams.new_reply_bridge;
  // A service killed before it could stop its renderers left their profile
  // folders behind; the renderers themselves died with it.
  RemoveStaleRendererProfiles();
  BotRuntime main_rt = BuildBotRuntime(spec);
  std::shared_ptr<HeadlessBrowserManager> renderers = main_rt.renderers;
  releases.Add([renderers] { renderers->Close(); });
  std::shared_ptr<session::Manager> manager = main_rt.manager;
  // Shells end with the service but their sessions stay live in the store, to
  // be revived after the next start.
  releases.Add([manager] { manager->Shutdown(); });

  manager->SetDefaultWorkspaceDir(cfg.DefaultWorkspaceDir);
  ApplyAgentLarkIdentity(*manager, cfg);
  Error dashboard = manager->SetDashboardURL(cfg.DashboardURL, [port = cfg.Port, list = deps.interfaces] {
    return DetectedDashboardURLForPort(port, list);
  });
  if (dashboard) return dashboard;
  manager->SetAgentConfig(ToSession(AgentConfigByID(cfg.Agents, cfg.DefaultAgentID)),
                          ToSession(cfg.WorkspaceOptions.value_or(std::vector<WorkspaceOption>{})));
  manager->SetAvailableAgentOptions(ToSession(detect(cfg.Agents)));

  std::shared_ptr<ReplyBridge> bridge = main_rt.bridge;
  if (bridge && bridge->Available()) StartReplyBridge(bridge);
  // Stopped with the bot runtimes, after the instance record is gone.
  if (bridge) releases.Add([bridge] { bridge->Stop(); });

  auto settings = std::make_shared<AppConfigService>(config_path, *loaded, manager, bridge, deps);
  auto front = httpapi::NewServer(manager, paths.UploadsDir, settings);
  if (!front) return front.error();
  std::shared_ptr<httpapi::Server> server = *front;
  server->SetEnvironmentChecker(NewServiceEnvironmentChecker());
  renderers->SetLaunchTokens(server->LaunchTokens());

  // The bot service: the default bot's record on the main runtime, and a
  // runtime of its own for every further bot.
  const std::string lark_base = LarkOpenBaseURL();
  httpapi::LarkTestNotifierFactory test_notifiers = seams.new_test_notifier;
  BotServiceDeps bot_deps;
  bot_deps.settings = settings;
  bot_deps.mainServer = server;
  bot_deps.dataDir = *instance_dir;
  bot_deps.defaultStore = db;
  bot_deps.defaultUploads = paths.UploadsDir;
  bot_deps.defaultSessionsDir = paths.SessionsDir;
  bot_deps.env = env;
  bot_deps.newReplyBridge = seams.new_reply_bridge;
  // Ends when the service stops: the work that only this service waits for
  // (the app-name lookups, a bot creation) ends with it.
  auto [service_life, end_service] = Context::WithCancel(Context::Background());
  bot_deps.lifetime = service_life;
  auto bot_tester = httpapi::NewLarkConfigTester(lark_base, test_notifiers);
  bot_deps.test = [bot_tester](const httpapi::RuntimeConfig& c) { return bot_tester->Test(c); };
  bot_deps.appName = [lark_base](const Context& ctx, const std::string& id, const std::string& secret) {
    return lark::LarkAppName(ctx, lark_base, id, secret);
  };
  bot_deps.resolveOwner = [lark_base](const Context& ctx, const std::string& id, const std::string& secret,
                                      const std::string& email) {
    return lark::ResolveLarkOwner(ctx, lark_base, id, secret, email);
  };
  bot_deps.setup = seams.setup_feishu_app;
  bot_deps.frontTester = [lark_base, test_notifiers](std::shared_ptr<session::Manager> m) {
    return httpapi::NewLarkConfigTester(lark_base, test_notifiers, NewManagerProbe(std::move(m)));
  };
  auto bots = std::make_shared<AppBotService>(std::move(bot_deps));
  // Registered before Start: runtimes already built are released when a later bot fails.
  releases.Add([bots] { bots->Close(); });
  if (Error err = bots->Start()) return err;
  settings->SetBots(bots);
  server->SetBotService(bots);
  server->SetLarkConfigTester(httpapi::NewLarkConfigTester(lark_base, test_notifiers, NewManagerProbe(manager)));

  // Listening on every interface. SIGINT and SIGTERM are queued from just
  // before the port is bound: whoever sees the port answer and signals the
  // service gets the orderly stop, never the default kill halfway through.
  auto listen_port = ListenPort(cfg.Port);
  if (!listen_port) return listen_port.error();
  if (!stop_queue.ok() || !signal_queue.ok() || !serve_queue.ok()) {
    return Error::New("cannot create the service's stop queues");
  }
  signals.emplace(signal_queue);
  auto listened = httpapi::HttpServer::Listen("", *listen_port, server->GetHandler());
  if (!listened) return listened.error();
  http = std::move(*listened);
  releases.Add([&http] { http.reset(); });
  // A viewer's connection ends when its session's event queue closes, so the
  // live sessions are closed before the server waits for its connections.
  releases.Add([manager] { manager->Shutdown(); });

  const std::string listener_port = http->Port() > 0 ? std::to_string(http->Port()) : TrimUnicodeSpace(cfg.Port);
  const std::string browser_url = StartupBrowserURL(cfg, listener_port, deps.interfaces);
  log::Printf("kivo listening on {}", browser_url);
  if (TrimUnicodeSpace(cfg.SettingsPasswordHash).empty()) {
    // The first password is only taken from this machine; the loopback
    // address works in every browser here, whatever the network.
    log::Printf("no settings password yet: choose it in a browser on this machine at http://127.0.0.1:{}/",
                listener_port);
  }

  // The instance record announces the control route to the service commands.
  const std::string config_dir = std::filesystem::path(config_path).parent_path().string();
  auto record = NewRuntimeRecord(listener_port, config_dir);
  if (!record) return record.error();  // the listener closes with the releases
  httpapi::RuntimeControl control;
  control.instance_id = record->InstanceID;
  control.token = record->Token;
  control.version = record->Version;
  control.pid = record->PID;
  control.stop = [&stop_queue] { stop_queue.Put(1); };
  control.bot_statuses = [weak = std::weak_ptr<AppBotService>(bots)] {
    auto b = weak.lock();
    return b ? b->ConnectionStatuses() : std::vector<httpapi::BotConnectionStatus>{};
  };
  server->SetRuntimeControl(std::move(control));
  if (Error err = RegisterRuntimeRecord(data_root, *record)) return err;
  releases.Add([data_root, rec = *record] { UnregisterRuntimeRecord(data_root, rec); });

  // Autostart: failures are logged and the service starts anyway.
  const AutoStartSpec autostart{record->Executable, listener_port, config_dir, data_root};
  settings->SetAutoStart([data_root, autostart](bool on) { return SetAutoStart(data_root, on, autostart); });
  if (cfg.AutoStartEnabled) {
    if (Error err = EnsureAutoStart(data_root, autostart)) log::Line(AutoStartFailureLine(err, env, config_path));
  } else if (Error err = SetAutoStart(data_root, false, autostart)) {
    log::Printf("failed to disable automatic startup: {}", err.message());
  }

  // Serving.
  http->Start();
  serve_thread = std::thread([&] {
    Error err = http->Wait();
    {
      std::lock_guard lk(serve_mu);
      serve_result = err;
    }
    serve_queue.Put(1);
  });
  releases.Add([&] {
    // Whatever ended the wait, the server is closed before its thread is joined.
    http->BeginShutdown();
    serve_thread.join();
  });

  // The app names are looked up once per start, without holding up the
  // service nor its stop: the lookups are cancelled before they are joined.
  auto app_names = std::make_shared<std::thread>([bots] { bots->RefreshAppNames(); });
  releases.Add([app_names, end = end_service] {
    end();
    app_names->join();
  });

  if (!opts.NoOpen && !EnvBool("KIVO_NO_OPEN", false, env)) {
    auto opener = std::make_shared<std::thread>([browser_url] {
      if (Error err = OpenBrowserURL(browser_url)) log::Printf("failed to open Kivo page: {}", err.message());
    });
    releases.Add([opener] { opener->join(); });
  }

  // Signal delivery is the first thing released.
  releases.Add([&signals] { signals.reset(); });

  // Waiting and stopping.
  const Wake wake = WaitForFirst(stop_queue, signal_queue, serve_queue);
  if (wake.by == Woken::ServeEnded) {
    std::lock_guard lk(serve_mu);
    if (serve_result.Is(httpapi::HttpServer::ErrServerClosed())) return Error();
    return serve_result;
  }
  if (wake.by == Woken::Stop) {
    log::Line("kivo stopping on local command");
  } else {
    log::Printf("kivo stopping on signal {}", SignalName(wake.value));
  }
  // A creation still running ends now, so its request finishes within the grace.
  end_service();
  renderers->StopAll();
  return http->Shutdown(httpapi::HttpServer::Clock::now() + kShutdownGrace);
}

}  // namespace kivo::app
