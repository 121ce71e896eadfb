/*
 * Drives a local Chrome over its debugging connection to run a script in the Feishu developer
 * console, and returns the app data the script yields. A run prepares the login profile, starts
 * the browser, waits for its port file, attaches to a page, waits for the login and then evaluates
 * the script, reporting progress on the way. The first run is headless; a second one with a window
 * follows only when a login is needed, and both use the same profile directory. The run's time
 * limit, the caller's cancellation and the browser's exit all wake the same wait, and a scope
 * guard takes everything down in a fixed order on each return after the start.
 */
#include "app/feishu_setup_run.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "app/cdp_client.h"
#include "app/cdp_connection.h"
#include "app/chrome_discovery.h"
#include "app/renderer_process.h"
#include "common/http_client.h"
#include "common/strings.h"

namespace kivo::app {

// Stands outside the unnamed namespace, where the name would get internal linkage and not refer to
// the shared definition. The text holds a placeholder that FeishuConsoleScript fills in.
extern const std::string_view kFeishuConsoleScriptTemplate;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using httpapi::BotCreationContext;
using httpapi::ReportBotCreationProgress;

// Chrome writes this file into its profile directory once its debugging endpoint is open: the port
// on the first line, the path of the browser-level endpoint on the second.
constexpr const char* kPortFile = "DevToolsActivePort";
// The page reports progress by calling a function of this name; the same name is registered by
// Runtime.addBinding and checked on incoming calls.
constexpr const char* kBindingName = "kivoSetupProgress";
constexpr const char* kCheckingLogin = "正在检查登录状态…";

// Blank entries are dropped, so " a.com,, b.com" gives two hosts and a text of commas gives none,
// which FromEnvironment reads as not set.
std::vector<std::string> splitHosts(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string h; std::getline(in, h, ',');) {
    h = TrimUnicodeSpace(h);
    if (!h.empty()) out.push_back(h);
  }
  return out;
}

// "scheme://host[:port]" of an address.
std::string originOf(const std::string& url) {
  auto scheme = url.find("://");
  // A text without a scheme is returned as it is, path included.
  if (scheme == std::string::npos) return url;
  auto end = url.find_first_of("/?#", scheme + 3);
  // Without a path, query or fragment, end is npos and the whole address is kept.
  return url.substr(0, end);
}

// The host name of an address, without port.
std::string hostOf(const std::string& url) {
  std::string origin = originOf(url);
  auto scheme = origin.find("://");
  std::string host = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  // An address in brackets keeps them, since its colons are not port separators: "[::1]:9222"
  // gives "[::1]".
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  return ToLowerASCII(host.substr(0, host.find(':')));
}

// Compares whole names regardless of case; a subdomain of a listed host does not match.
bool containsHost(const std::vector<std::string>& hosts, const std::string& host) {
  for (const auto& h : hosts) {
    if (EqualIgnoringASCIICase(h, host)) return true;
  }
  return false;
}

// Whether the port file names a 16-bit port on its first line.
std::optional<uint16_t> parsePort(const std::string& line) {
  // Five digits at most keep the value below 100000, so the sum cannot overflow before the range
  // check.
  if (line.empty() || line.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// No value means the file could not be opened, which callers tell apart from an empty file.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs fn once when ctx ends, unless withdrawn first.
class OnContextDone {
 public:
  // The thread waits on a child context, which ends with ctx or through stop_, so Withdraw can
  // wake it without ending ctx itself. The thread holds this, so the object must stay in place
  // until it is joined.
  OnContextDone(const Context& ctx, std::function<void()> fn) {
    auto [watch, stop] = Context::WithCancel(ctx);
    stop_ = std::move(stop);
    thread_ = std::thread([watch = watch, fn = std::move(fn), this] {
      watch.WaitFor(std::chrono::hours(24 * 365));
      // Both ways of ending wake the thread; the flag tells a withdrawal from the real end of ctx.
      if (!withdrawn_) fn();
    });
  }
  ~OnContextDone() { Withdraw(); }
  // After this returns, fn is neither running nor going to run, so what it uses may be destroyed.
  // It may be called again, but not from fn, since it joins the thread fn runs on.
  void Withdraw() {
    if (!thread_.joinable()) return;
    // Has to be set before stop_, or the woken thread could still read false and run fn.
    withdrawn_ = true;
    stop_();
    thread_.join();
  }

 private:
  std::atomic<bool> withdrawn_{false};
  std::function<void()> stop_;
  std::thread thread_;
};

// The browser of one run with its exit waiter.
struct RunBrowser {
  std::unique_ptr<RendererProcess> proc;
  // Serves as an event: it ends when the process does, so others can wait for the exit with a time
  // limit.
  Context exited = Context::Background();
  std::function<void()> markExited;
  std::atomic<bool> hasExited{false};
  std::function<void()> alsoOnExit;  // wakes the run's tick
  std::thread waiter;

  // proc and alsoOnExit must be set before this call, as the thread reads both without a lock. The
  // thread also uses this object until closeFeishuBrowser joins it.
  void StartWaiter() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    exited = ctx;
    markExited = cancel;
    waiter = std::thread([this] {
      (void)proc->Wait();  // only the exit matters here, not its status
      // Set before anyone is woken, so a tick ended by the exit finds the flag and reports the
      // closed window, not a timeout.
      hasExited = true;
      markExited();
      if (alsoOnExit) alsoOnExit();
    });
  }
};

// Asks the browser to close through its browser-level endpoint, waits a
// little, then kills it. Nothing to do once it has exited.
void closeFeishuBrowser(RunBrowser& b, const std::string& profile) {
  // An orderly close gives the browser the chance to write its profile, which holds the login for
  // the next run.
  if (!b.hasExited) {
    bool asked = false;
    auto text = readFile((fs::path(profile) / kPortFile).string());
    if (text) {
      std::string trimmed = TrimUnicodeSpace(*text);
      std::vector<std::string> lines;
      std::stringstream in(trimmed);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      // Only a complete file is used. One caught half-written lacks the second line or its prefix,
      // and the browser gets SIGTERM below.
      if (lines.size() == 2 && lines[1].rfind("/devtools/browser/", 0) == 0) {
        if (auto port = parsePort(TrimUnicodeSpace(lines[0]))) {
          auto conn = DialCdp("ws://127.0.0.1:" + std::to_string(*port) + lines[1], 2s);
          if (conn) {
            (*conn)->SetWriteTimeout(1s);
            // True only if the request was sent; the reply is not awaited, since the exit itself
            // is the answer.
            asked = !(*conn)->Send(R"({"id":1,"method":"Browser.close"})");
            (*conn)->Close();
          }
        }
      }
    }
    // A browser that has not opened its endpoint yet cannot be asked: it is
    // told to end at once, so that a run cut short (the service stopping)
    // never waits for it.
    if (!asked) b.proc->SignalGroup(SIGTERM);
    // Three seconds of grace apply to both ways of asking; after that the whole group is killed,
    // so the join below does not wait on a hanging browser.
    if (!b.exited.WaitFor(3s)) b.proc->SignalGroup(SIGKILL);
  }
  // Also needed when the browser ended by itself: a thread still joinable at destruction would
  // terminate the program.
  if (b.waiter.joinable()) b.waiter.join();
}

// Call it only once runCtx has ended, as its error supplies both the cause and the end of the
// message.
Error timeoutError(const Context& runCtx) {
  Error cause = runCtx.Err();
  return Error::WithCause(
      "飞书登录或创建超时/取消；如页面提示设备授权，请先在飞书客户端完成授权：" + cause.message(), cause);
}

}  // namespace

FeishuConsoleAddresses FeishuConsoleAddresses::FromEnvironment(const EnvLookup& env) {
  FeishuConsoleAddresses a;
  std::string base = TrimUnicodeSpace(env("KIVO_LARK_CONSOLE_BASE_URL"));
  if (!base.empty()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    a.BaseURL = base;
    // A custom base replaces the whole list, so the default origins no longer count as the
    // console.
    a.Origins = {originOf(base)};
  }
  if (auto hosts = splitHosts(env("KIVO_LARK_LOGIN_HOSTS")); !hosts.empty()) a.LoginHosts = hosts;
  if (auto hosts = splitHosts(env("KIVO_LARK_SECURITY_HOSTS")); !hosts.empty()) a.SecurityHosts = hosts;
  return a;
}

// One shared error that RunFeishuSetup recognises through Is; the message alone does not decide.
const Error& ErrFeishuLoginNeeded() {
  static const Error kErr = Error::New("需要飞书登录");
  return kErr;
}

std::string FeishuConsoleScript(const FeishuConsoleAddresses& console) {
  Json hosts = Json::array();
  for (const auto& o : console.Origins) {
    auto scheme = o.find("://");
    hosts.push_back(scheme == std::string::npos ? o : o.substr(scheme + 3));
  }
  std::string script(kFeishuConsoleScriptTemplate);
  const std::string placeholder = "__KIVO_CONSOLE_HOSTS__";
  if (auto at = script.find(placeholder); at != std::string::npos) script.replace(at, placeholder.size(), JsonDump(hosts));
  return script;
}

Json CreatedFeishuAppToJson(const CreatedFeishuApp& app) {
  Json j = {{"app_id", app.AppID}, {"app_secret", app.AppSecret}, {"app_name", app.AppName},
            {"owner_email", app.OwnerEmail}};
  // The key is written only when there are apps; CreatedFeishuAppFromJson reads a missing key as
  // an empty list.
  if (!app.Apps.empty()) {
    Json apps = Json::array();
    for (const auto& a : app.Apps) apps.push_back(Json{{"app_id", a.AppID}, {"name", a.Name}});
    j["apps"] = apps;
  }
  return j;
}

// Reads what the script returned. A field of the wrong type, even in a single entry of the list,
// rejects the whole answer, so no half-read app gets out.
Result<CreatedFeishuApp> CreatedFeishuAppFromJson(const Json& j) {
  if (!j.is_object()) return Error::New("developer console: the script returned no object");
  CreatedFeishuApp out;
  auto text = [&](const Json& obj, const char* key, std::string& into) -> Error {
    if (JsonReadOptionalText(obj, key, into)) return Error();
    return Error::New(std::string("developer console: ") + key + " is not a text");
  };
  // Pairs each key with the field it fills, so the four texts share one check and one error
  // wording.
  for (auto [key, into] : {std::pair{"app_id", &out.AppID}, std::pair{"app_secret", &out.AppSecret},
                           std::pair{"app_name", &out.AppName}, std::pair{"owner_email", &out.OwnerEmail}}) {
    if (Error err = text(j, key, *into)) return err;
  }
  if (auto apps = j.find("apps"); apps != j.end() && !apps->is_null()) {
    if (!apps->is_array()) return Error::New("developer console: apps is not a list");
    for (const auto& a : *apps) {
      if (!a.is_object()) return Error::New("developer console: an app is not an object");
      httpapi::FeishuApp app;
      if (Error err = text(a, "app_id", app.AppID)) return err;
      if (Error err = text(a, "name", app.Name)) return err;
      out.Apps.push_back(std::move(app));
    }
  }
  return out;
}

// Prepares the directory that keeps the browser's login between runs and returns its absolute
// path. It also removes the old port file, so it must run before the browser starts and not while
// one is using the profile.
Result<std::string> FeishuLoginProfile(const std::string& dataDir) {
  if (dataDir.empty()) return Error::New("缺少飞书登录数据目录");
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(dataDir) / "feishu-login", ec);
  if (ec) return Error::New("feishu login profile: " + ec.message());
  fs::path built;
  // Creates the path level by level, because mkdir makes only the last one. New levels get mode
  // 0700; existing ones are accepted and keep theirs.
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::New("feishu login profile: mkdir " + built.string() + ": " + std::strerror(errno));
    }
  }
  // mkdir does not touch the mode of a directory that was already there, so the last level is
  // closed to other users explicitly.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Error::New("feishu login profile: chmod " + dir.string() + ": " + std::strerror(errno));
  }
  // A port left by an earlier browser would point the next run at nothing.
  fs::path port = dir / kPortFile;
  if (::unlink(port.c_str()) != 0 && errno != ENOENT) {
    return Error::New("feishu login profile: remove " + port.string() + ": " + std::strerror(errno));
  }
  return dir.string();
}

// Runs one browser from start to end and blocks until it has a result. With headless set, it gives
// up with ErrFeishuLoginNeeded as soon as the page waits for the user; with a window it keeps
// waiting up to the run limit.
Result<CreatedFeishuApp> RunFeishuBrowser(const FeishuSetupOptions& options, const BotCreationContext& ctx,
                                          const std::string& appName, const std::string& dataDir,
                                          const std::string& mode, bool headless, const std::string& existingAppID) {
  const std::string chrome = FindChrome(options.Env);
  if (chrome.empty()) return Error::New("自动创建需要本机安装 Chrome");
  auto profile = FeishuLoginProfile(dataDir);
  if (!profile) return profile.error();

  // Named by references, not bound: the lambdas below capture them, which
  // structured bindings allow only from Clang 16 on.
  auto run = Context::WithTimeout(ctx.Ctx, options.RunLimit);
  Context& runCtx = run.first;
  std::function<void()>& release = run.second;
  ReportBotCreationProgress(ctx, "checking_login", kCheckingLogin, "");

  const std::string appPage = options.Console.BaseURL + "/app";
  std::vector<std::string> args;
  if (headless) args.push_back("--headless=new");
  args.push_back("--user-data-dir=" + *profile);
  args.push_back("--restore-last-session");
  args.push_back("--remote-debugging-address=127.0.0.1");
  // Port 0 lets the browser choose a free one, which it then names in the port file.
  args.push_back("--remote-debugging-port=0");
  args.push_back("--no-first-run");
  args.push_back("--no-default-browser-check");
  // Chrome refuses to start as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back(appPage);

  auto started = RendererProcess::Start(chrome, args);
  if (!started) {
    // The scope guard does not exist yet, so this path has to release the run's context itself.
    release();
    return started.error();
  }
  // A child of the run's context: the browser's exit ends only this one, while the limit or a
  // cancellation ends both. Waiting on it covers all three cases.
  auto tickPair = Context::WithCancel(runCtx);
  Context& tickCtx = tickPair.first;
  std::function<void()>& wakeTick = tickPair.second;
  RunBrowser browser;
  browser.proc = std::move(*started);
  // Must be in place before StartWaiter, whose thread reads it on exit.
  browser.alsoOnExit = wakeTick;
  browser.StartWaiter();

  std::unique_ptr<CdpConnection> page;
  std::unique_ptr<OnContextDone> closeOnTimeout;
  // Runs on each return from here on. It is declared after the objects it uses, so it is
  // destroyed, and runs, before them.
  struct Finish {
    std::function<void()> fn;
    ~Finish() { fn(); }
  } finish{[&] {
    // First, because its callback holds a bare pointer to the page's connection. Once withdrawn,
    // nothing else can touch page when it is closed and reset below.
    if (closeOnTimeout) closeOnTimeout->Withdraw();
    if (page) page->Close();
    closeFeishuBrowser(browser, *profile);
    page.reset();
    wakeTick();
    release();
  }};

  // Waits a second and returns no error if nothing happened. When woken it asks about the exit
  // first, and what remains is the limit or a cancellation.
  auto tick = [&]() -> Error {
    if (!tickCtx.WaitFor(1s)) return Error();
    if (browser.hasExited) return Error::New("飞书登录窗口已关闭或启动失败，请重新创建；已保存的登录状态会保留");
    return timeoutError(runCtx);
  };

  // Connect to a page of the browser once it has written its port.
  for (;;) {
    // The tick stands at the top, so each continue below means trying again a second later, until
    // the run ends.
    if (Error err = tick()) return err;
    auto portText = readFile((fs::path(*profile) / kPortFile).string());
    if (!portText) continue;
    // Only the first line is needed here; a file without a valid port yet leads to another round.
    auto port = parsePort(TrimUnicodeSpace(portText->substr(0, portText->find('\n'))));
    if (!port) continue;
    HttpRequest req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(*port) + "/json/list";
    req.timeout = 3s;
    auto resp = HttpDo(req);
    if (!resp || resp->status != 200) continue;
    auto list = JsonParse(resp->body);
    if (!list || !list->is_array()) continue;
    std::vector<std::pair<std::string, std::string>> pages;  // id, debugger address
    for (const auto& t : *list) {
      if (!t.is_object() || t.value("type", "") != "page") continue;
      pages.emplace_back(t.value("id", ""), t.value("webSocketDebuggerUrl", ""));
    }
    // Takes the first page that accepts a connection; one that refuses is passed over, and if none
    // accepts, the list is fetched again after the next tick.
    for (size_t i = 0; i < pages.size() && !page; ++i) {
      // Dialling may use no more than the time the run has left; with none left the loop stops and
      // the next tick reports the timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(runCtx.Deadline() - Context::Clock::now());
      if (left <= 0ms) break;
      auto conn = DialCdp(pages[i].second, left);
      if (!conn) continue;
      page = std::move(*conn);
      // The restored session may bring back other tabs; one page is enough.
      for (size_t j = 0; j < pages.size(); ++j) {
        if (j == i) continue;
        (void)page->Send(JsonDump(Json{{"id", -2}, {"method", "Target.closeTarget"},  // a tab left open costs nothing
                                       {"params", {{"targetId", pages[j].first}}}}));
      }
    }
    if (page) break;
  }
  CdpConnection* pageConn = page.get();
  // Closing the connection is what frees a call blocked on the page when the limit ends. The bare
  // pointer stays valid because the guard withdraws this before it resets page.
  closeOnTimeout = std::make_unique<OnContextDone>(runCtx, [pageConn] { pageConn->Close(); });
  CdpClient client(*page);
  // The run's limit closes the page's connection: what the page was doing
  // then fails with a read error, and the run ended by running out of time.
  auto pageFailure = [&runCtx](Error err) -> Error { return runCtx.Err() ? timeoutError(runCtx) : err; };

  if (Error err = client.Send(-3, "Page.navigate", Json{{"url", appPage}})) return pageFailure(err);
  auto navigated = client.AwaitReply(-3);
  if (!navigated) return pageFailure(navigated.error());
  {
    const Json result = navigated->value("result", Json::object());
    // A navigation can fail in two shapes: a protocol error in place of a result, or a result with
    // a non-empty errorText, as for a host that cannot be reached.
    bool failed = navigated->contains("error");
    if (!failed && result.is_object()) {
      auto et = result.find("errorText");
      failed = et != result.end() && et->is_string() && !et->get<std::string>().empty();
    }
    if (failed) return Error::New("飞书开放平台加载失败，请检查网络后重试");
  }

  Json origins = Json::array();
  for (const auto& o : options.Console.Origins) origins.push_back(o);
  // Ready means three things at once: the page is on a console origin, has its csrf token and
  // knows its user. The address comes back without query or fragment, as only the host is needed.
  const std::string readyExpression =
      "(() => { const origins = " + JsonDump(origins) +
      "; const o = location.origin; return { ready: origins.indexOf(o) >= 0 && !!window.csrfToken && "
      "!!(window.user && window.user.id), url: o + location.pathname }; })()";
  // This stage was already reported at the start of the run, so it is not sent again unless
  // another stage came between.
  std::string lastStage = "checking_login";
  for (;;) {
    // An evaluation may fail while the page is being redirected, so errors are not fatal here. A
    // browser that is gone or a run out of time ends the loop through tick.
    auto state = client.Evaluate(readyExpression);
    if (state && state->is_object()) {
      if (state->value("ready", false)) break;
      const std::string host = hostOf(state->value("url", ""));
      std::string stage = "checking_login", message = kCheckingLogin;
      if (containsHost(options.Console.LoginHosts, host)) {
        stage = "login", message = "等待登录，请在飞书窗口完成登录…";
      } else if (containsHost(options.Console.SecurityHosts, host)) {
        stage = "device_auth", message = "等待设备授权，请在飞书客户端确认…";
      }
      // Nobody can log in or confirm a device without a window. On a host of neither list the
      // headless run keeps polling, as a redirect may still be under way.
      if (headless && stage != "checking_login") return ErrFeishuLoginNeeded();
      // The page is polled about once a second, but a stage is reported only when it changes.
      if (stage != lastStage) {
        ReportBotCreationProgress(ctx, stage, message, "");
        lastStage = stage;
      }
    }
    if (Error err = tick()) return err;
  }

  // The mode only picks the progress text here; the script gets the mode itself and acts on it.
  if (mode == "list") {
    ReportBotCreationProgress(ctx, "listing", "登录完成，正在读取已有应用…", "");
  } else if (mode == "connect") {
    ReportBotCreationProgress(ctx, "verifying", "登录完成，正在验证已有应用…", "");
  } else {
    ReportBotCreationProgress(ctx, "creating", "登录完成，正在创建应用…", "");
  }
  // The binding has to exist before the script runs, or its first progress call would find no such
  // function.
  if (Error err = client.Send(-1, "Runtime.addBinding", Json{{"name", kBindingName}})) return pageFailure(err);
  // Each argument is dumped as JSON and so arrives as a quoted JavaScript literal: a name like a"b
  // becomes "a\"b" and does not end the text early.
  const std::string expression = FeishuConsoleScript(options.Console) + "\nkivoCreateFeishuApp(" + JsonDump(appName) +
                                 "," + JsonDump(mode) + "," + JsonDump(existingAppID) + ")";
  // Messages other than calls of this binding are ignored. A progress call that does not parse is
  // dropped without ending the run, since the result comes from the evaluation.
  auto value = client.Evaluate(expression, [&ctx](const Json& msg) {
    if (msg.value("method", "") != "Runtime.bindingCalled") return;
    const Json params = msg.value("params", Json::object());
    if (!params.is_object() || params.value("name", "") != kBindingName) return;
    // A binding passes a single string, so the payload is JSON text inside the JSON message and is
    // parsed a second time.
    auto payload = JsonParse(params.value("payload", ""));
    if (!payload || !payload->is_object()) return;
    ReportBotCreationProgress(ctx, JsonText(*payload, "stage"), JsonText(*payload, "message"),
                              JsonText(*payload, "app_id"));
  });
  if (!value) return pageFailure(value.error());
  return CreatedFeishuAppFromJson(*value);
}

// Tries without a window first, so a user whose saved login still holds sees no browser. RunLimit
// applies to each run by itself, so the two together may take up to twice as long unless ctx ends
// earlier.
Result<CreatedFeishuApp> RunFeishuSetup(const FeishuSetupOptions& options, const BotCreationContext& ctx,
                                        const std::string& appName, const std::string& dataDir,
                                        const std::string& mode, const std::string& existingAppID) {
  auto first = RunFeishuBrowser(options, ctx, appName, dataDir, mode, true, existingAppID);
  // Other failures are returned as they are, because a visible window would not cure them.
  if (first || !first.error().Is(ErrFeishuLoginNeeded())) return first;
  // The headless browser has been closed by its guard by now, which matters because both runs use
  // one profile directory.
  return RunFeishuBrowser(options, ctx, appName, dataDir, mode, false, existingAppID);
}

// The form for ordinary callers: default options, with the console addresses read through the
// options' own look-up.
Result<CreatedFeishuApp> RunFeishuSetup(const BotCreationContext& ctx, const std::string& appName,
                                        const std::string& dataDir, const std::string& mode,
                                        const std::string& existingAppID) {
  FeishuSetupOptions options;
  options.Console = FeishuConsoleAddresses::FromEnvironment(options.Env);
  return RunFeishuSetup(options, ctx, appName, dataDir, mode, existingAppID);
}

// The runner keeps its own copy of the options, so it may outlive the caller's.
FeishuSetupRunner NewFeishuSetupRunner(FeishuSetupOptions options) {
  return [options = std::move(options)](const BotCreationContext& ctx, const std::string& appName,
                                        const std::string& dataDir, const std::string& mode,
                                        const std::string& existingAppID) {
    return RunFeishuSetup(options, ctx, appName, dataDir, mode, existingAppID);
  };
}

}  // namespace kivo::app
