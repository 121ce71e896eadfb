/*
 * Turns the state of the host into a list of steps, each with a status and a message, so that one
 * failing probe does not keep the later ones from running. Programs are looked up through the
 * variables and directories of the options, and the children started for Node.js and the browser
 * get an environment built from the same sources. The browser child lives in its own process group
 * and is shared between the probing thread and a waiter thread, with a mutex between reaping and
 * signalling. The agent and hook probes rely on the command-line parsers at the end, which read
 * the configured command as text and never run it.
 */
#include "app/environment_checker.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/service_lark_bridge.h"
#include "common/agent_kind.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/percent_encoding.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/timefmt.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
using httpapi::EnvironmentCheckStep;
using httpapi::RuntimeConfig;
using namespace std::chrono_literals;

// Splits at white space only and knows no quoting: the text 'a b' in quotes comes out as two
// words, each with one quote still on it.
std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The text after the last slash; a path without a slash is returned whole and one ending in a
// slash gives an empty text.
std::string lastElement(std::string_view p) {
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Matches the suffix in lower case only, so the callers lower the name first.
std::string withoutExe(std::string s) {
  if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".exe") == 0) s.resize(s.size() - 4);
  return s;
}


// stat follows symbolic links, so a link counts as what it points to. One execute bit out of the
// three is enough; whether this very user may run the file is not asked.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A child of the browser probe: its own process group, output discarded. The
// group is signalled only while the child has not been reaped.
class ProbeChild {
 public:
  // Spawns the program at exactly this path, without a PATH search. The caller owns the child, and
  // dropping it kills and reaps the process.
  static Result<std::unique_ptr<ProbeChild>> Start(const std::string& path, const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    std::string argv0 = path;
    argv.push_back(argv0.data());
    // posix_spawn wants writable char pointers, so the pointers go into these local copies. The
    // copies must neither change nor go away before the spawn has returned.
    std::vector<std::string> a = args, e = env;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid. That is what lets
    // KillGroup reach the child's helper processes through the negative pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The error number is the return value here, not errno, hence strerror(rc) below.
    int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error::New(std::string("start ") + path + ": " + std::strerror(rc));
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return std::unique_ptr<ProbeChild>(new ProbeChild(pid, pidfd));
  }

  // The kill has to come first: Wait on a browser that stays up would block for as long as it
  // runs. After an earlier Wait has reaped the child, both calls do nothing more.
  ~ProbeChild() {
    KillGroup();
    Wait();
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // Blocks until the child ends and reaps it; 0 for a clean exit.
  int Wait() {
    // WNOWAIT leaves the ended child unreaped, so its pid stays taken. This long wait runs without
    // the mutex, which lets KillGroup get in from another thread meanwhile.
    if (pidfd_ >= 0) {
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A child can be reaped only once, so later calls get the stored status.
    if (reaped_) return status_;
    int st = 0;
    // Reaping and setting the flag happen under one lock, so KillGroup sees either a pid that is
    // still held or the flag.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // A child ended by a signal has no exit code and is reported as -1, which callers see as a
    // failure.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

  // Once the child is reaped the system may give its number to another process, so the flag is
  // checked under the same lock that Wait reaps under.
  void KillGroup() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

 private:
  ProbeChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  const pid_t pid_;
  int pidfd_;
  std::mutex mu_;
  bool reaped_ = false;
  int status_ = -1;
};

class RealEnvironmentChecker : public httpapi::EnvironmentChecker {
 public:
  explicit RealEnvironmentChecker(EnvironmentCheckOptions o) : o_(std::move(o)) {}

  // The order of the steps is the order of the result. The hook step is left out when no agent
  // kind is recognised, so the number of steps is not fixed.
  httpapi::EnvironmentCheckResult Check(const Context& ctx, const RuntimeConfig& cfg,
                                        const std::string& dataDir) override {
    httpapi::EnvironmentCheckResult r;
    r.Steps.push_back({"service", "Kivo 服务", "ok", "服务运行正常"});
    r.Steps.push_back(probeNode(ctx));
    r.Steps.push_back(probeBrowser(ctx));
    r.Steps.push_back(probeDataDir(dataDir));
    auto [network, app] = probeFeishu(ctx, cfg);
    r.Steps.push_back(network);
    r.Steps.push_back(app);
    r.Steps.push_back(probeAgentCommand(cfg));
    if (auto hook = probeHook(cfg)) r.Steps.push_back(*hook);
    r.Checked = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    r.OK = true;
    // A warning leaves the result OK; a single error step is enough to clear it.
    for (const auto& s : r.Steps) r.OK = r.OK && s.Status != "error";
    return r;
  }

 private:
  std::string home() const { return o_.Env("HOME"); }

  // Only an unset option falls back to the fixed directories; a list that is set but empty means
  // that none are searched after PATH.
  std::vector<std::string> pathEntries() const {
    return o_.PathEntries ? *o_.PathEntries : EnvironmentPathEntries(home());
  }

  // Looks along PATH first, then through the extra directories, and returns the first match or an
  // empty text. A name with a slash skips PATH and is tried as written.
  std::string findExecutable(const std::string& rawName) const {
    std::string name = TrimUnicodeSpace(rawName);
    if (name.empty()) return "";
    if (name.find('/') != std::string::npos) {
      if (isExecutableFile(name)) return name;
    } else {
      std::string path = o_.Env("PATH");
      size_t start = 0;
      // The comparison includes the end, so a trailing colon still yields its empty last entry:
      // "/a:" gives "/a" and then ".".
      while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        // An empty PATH entry stands for the current directory, as in a shell.
        if (dir.empty()) dir = ".";
        // Without the check for an empty PATH, an unset variable would count as one empty entry
        // and search the current directory.
        if (!path.empty() && isExecutableFile(dir + "/" + name)) return dir + "/" + name;
        start = end + 1;
      }
    }
    for (const auto& dir : pathEntries()) {
      // An absolute name replaces the directory when joined, so it is merely tested again; a
      // relative one such as "bin/x" is tried below each directory.
      std::string candidate = (fs::path(dir) / name).string();
      if (isExecutableFile(candidate)) return candidate;
    }
    return "";
  }

  // CHROME_BIN wins if it names something that is not a directory. Its execute bit is not looked
  // at here, so a file that cannot run shows up as a failed start in probeBrowser. Otherwise the
  // names are tried in their listed order.
  std::string findChrome() const {
    std::string bin = o_.Env("CHROME_BIN");
    if (!bin.empty()) {
      struct stat st {};
      if (::stat(bin.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return bin;
    }
    for (const auto& name : o_.BrowserNames) {
      if (auto p = findExecutable(name); !p.empty()) return p;
    }
    return "";
  }

  // Builds the children's environment with the extra directories ahead of PATH, so a child also
  // finds programs in places the service's own PATH lacks. A directory listed twice keeps its
  // first position, and blank entries are dropped.
  std::vector<std::string> commandEnv() const {
    std::vector<std::string> dirs;
    std::set<std::string> seen;
    auto add = [&](std::string d) {
      d = TrimUnicodeSpace(d);
      if (d.empty() || !seen.insert(d).second) return;
      dirs.push_back(d);
    };
    for (const auto& d : pathEntries()) add(d);
    std::string path = o_.Env("PATH");
    if (!TrimUnicodeSpace(path).empty()) {
      std::stringstream in(path);
      for (std::string d; std::getline(in, d, ':');) add(d);
    }
    std::vector<std::string> env;
    for (const auto& e : o_.Environ.empty() ? CurrentEnvironment() : o_.Environ) {
      // The inherited PATH is taken out because the joined one is appended below; two entries of
      // the same name would leave the choice to the child.
      if (e.rfind("PATH=", 0) != 0) env.push_back(e);
    }
    std::string joined;
    for (const auto& d : dirs) joined += (joined.empty() ? "" : ":") + d;
    env.push_back("PATH=" + joined);
    return env;
  }

  // Shortens a limit to what the request has left. With a limit of 3000 ms, 800 ms left gives 800,
  // and a deadline already passed gives 1, never zero or a negative time. The limit itself must be
  // at least 1 ms for the clamp to be valid.
  static std::chrono::milliseconds limitWithin(const Context& ctx, std::chrono::milliseconds limit) {
    if (!ctx.HasDeadline()) return limit;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline() - Context::Clock::now());
    return std::clamp(left, 1ms, limit);
  }

  EnvironmentCheckStep probeNode(const Context& ctx) const {
    EnvironmentCheckStep s{"node", "Node.js", "", ""};
    std::string node = findExecutable("node");
    // The comma expression sets the fields and then yields the step, which keeps each outcome on
    // one line here and in the other probes.
    if (node.empty()) return s.Status = "error", s.Message = "未找到 Node.js，请先安装 Node.js 18 或更高版本", s;
    ProcessOptions po;
    po.argv = {node, "--version"};
    po.env = commandEnv();
    po.timeout = limitWithin(ctx, 3000ms);
    // A request that has already ended starts no process; its error takes the same path as a
    // failed run.
    auto res = ctx.Done() ? Result<ProcessResult>(ctx.Err()) : RunProcess(po);
    if (!res || res->exit_code != 0 || res->timed_out) {
      return s.Status = "error", s.Message = "Node.js 无法正常运行", s;
    }
    return s.Status = "ok", s.Message = "运行正常（" + TrimUnicodeSpace(res->out) + "）", s;
  }

  // Starts the browser on a blank page with a throwaway profile and watches it for a second.
  // Exiting with 0 or still running then counts as working; a non-zero exit or the end of the
  // request before that is an error.
  EnvironmentCheckStep probeBrowser(const Context& ctx) const {
    EnvironmentCheckStep s{"headless_browser", "Headless 浏览器", "error", ""};
    std::string chrome = findChrome();
    if (chrome.empty()) return s.Message = "未找到 Chrome、Chromium 或 Edge", s;
    // mkdtemp writes the chosen name over the X's, so from here on this text is the real
    // directory.
    std::string tmpl = (fs::temp_directory_path() / "kivo-environment-check-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return s.Message = "无法创建浏览器临时目录", s;
    // Declared before the child, so it is destroyed after it: the browser is killed and reaped
    // before its profile is removed.
    struct RemoveDir {
      std::string p;
      ~RemoveDir() {
        std::error_code ec;
        fs::remove_all(p, ec);
      }
    } cleanup{tmpl};
    auto [limited, cancel] = Context::WithTimeout(ctx, 3s);
    auto child = ProbeChild::Start(chrome,
                                   {"--headless=new", "--disable-gpu", "--no-sandbox", "--no-first-run",
                                    "--no-default-browser-check", "--disable-dev-shm-usage",
                                    "--user-data-dir=" + tmpl, "about:blank"},
                                   commandEnv());
    if (!child) {
      cancel();
      return s.Message = "浏览器已安装，但 Headless 模式启动失败", s;
    }
    ProbeChild* proc = child->get();
    std::promise<int> exited;
    auto exitResult = exited.get_future();
    // Woken by the exit, after a second, or when the limit ends; the 3 s
    // limit only comes first when the request's own context ends earlier
    // (its deadline, or the browser's request cancelled).
    auto [watch, wake] = Context::WithTimeout(limited, 1s);
    // The value is set before the wake, so a watch ended by the exit finds the future ready. The
    // thread uses locals by reference and must be joined before the function returns.
    std::thread waiter([proc, &exited, wake = wake] {
      exited.set_value(proc->Wait());
      wake();
    });
    (void)watch.WaitFor(1h);  // ends within the second at the latest
    // A zero wait only polls: it tells an exit from a watch that ran out.
    bool ended = exitResult.wait_for(0s) == std::future_status::ready;
    // A browser still up after a second counts as working.
    const bool limitOver = !ended && limited.Done();
    // The kill makes the waiter's Wait return; otherwise get() below would block while the browser
    // stays up. The status is then -1 and is not used, because ended is false.
    if (!ended) proc->KillGroup();
    int status = exitResult.get();
    waiter.join();
    cancel();
    if (ended) {
      if (status != 0) return s.Message = "浏览器已安装，但 Headless 模式启动失败", s;
      return s.Status = "ok", s.Message = "浏览器能够正常启动", s;
    }
    if (limitOver) return s.Message = "浏览器已安装，但 Headless 模式启动超时", s;
    return s.Status = "ok", s.Message = "浏览器能够正常启动", s;
  }

  // Tests the directory by really creating a file in it, not by reading permission bits. A missing
  // directory is created and stays.
  static EnvironmentCheckStep probeDataDir(const std::string& raw) {
    EnvironmentCheckStep s{"data_directory", "数据目录", "error", ""};
    std::string dir = TrimUnicodeSpace(raw);
    if (dir.empty()) return s.Message = "数据目录未配置", s;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) return s.Message = "数据目录无法创建或写入", s;
    // mkstemp picks an unused name, so checks running side by side do not collide and no existing
    // file is touched.
    std::string tmpl = (fs::path(dir) / ".kivo-write-check-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return s.Message = "数据目录不可写", s;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return s.Status = "ok", s.Message = "读写正常", s;
  }

  // One request answers for two steps: getting a response at all settles the network, and its body
  // settles the app. The HTTP status is not consulted.
  std::pair<EnvironmentCheckStep, EnvironmentCheckStep> probeFeishu(const Context& ctx, const RuntimeConfig& cfg) const {
    EnvironmentCheckStep net{"feishu_network", "飞书网络", "", ""};
    EnvironmentCheckStep app{"feishu_app", "飞书应用", "", ""};
    std::string id = TrimUnicodeSpace(cfg.LarkAppID), secret = TrimUnicodeSpace(cfg.LarkAppSecret);
    HttpRequest req;
    req.timeout = 10000ms;
    req.ctx = ctx;
    // With half of the credentials missing there is nothing to verify, so only the reachability of
    // the base address is tested.
    if (id.empty() || secret.empty()) {
      req.method = "HEAD";
      req.url = o_.OpenBase;
      auto resp = HttpDo(req);
      net.Status = resp ? "ok" : "error";
      net.Message = resp ? "连接正常" : "无法连接飞书开放平台";
      app.Status = "warning";
      app.Message = "尚未完成飞书应用配置";
      return {net, app};
    }
    req.method = "POST";
    req.url = o_.OpenBase + RequestPath("/open-apis/auth/v3/tenant_access_token/internal");
    req.headers = {{"Content-Type", "application/json"}};
    req.body = JsonDump(Json{{"app_id", id}, {"app_secret", secret}});
    auto resp = HttpDo(req);
    if (!resp) {
      net.Status = "error", net.Message = "无法连接飞书开放平台";
      // A warning and not an error, since a failed connection says nothing about the credentials.
      app.Status = "warning", app.Message = "网络异常，暂时无法验证应用配置";
      return {net, app};
    }
    net.Status = "ok", net.Message = "连接正常";
    // At most 4096 bytes are parsed. An object running past that is cut off, fails to parse and is
    // reported as unrecognisable.
    auto parsed = JsonParse(resp->body.substr(0, std::min<size_t>(resp->body.size(), 4096)));
    bool decoded = parsed && parsed->is_object();
    int64_t code = 0;
    if (decoded) {
      auto c = parsed->find("code");
      auto m = parsed->find("msg");
      // A missing or null code leaves 0, which counts as success; a code given as text, such as
      // "0", makes the answer unrecognisable.
      if (c != parsed->end() && !c->is_null()) {
        if (!c->is_number_integer()) decoded = false;
        else code = c->get<int64_t>();
      }
      // The message is not shown to the user; a wrong type only marks the body as not being the
      // expected answer.
      if (m != parsed->end() && !m->is_null() && !m->is_string()) decoded = false;
    }
    if (!decoded) {
      app.Status = "error", app.Message = "飞书返回内容无法识别";
    } else if (code != 0) {
      app.Status = "error", app.Message = "应用凭证无效，请重新扫码配置或检查手动填写内容";
    } else if (TrimUnicodeSpace(cfg.LarkNotifyReceiveID).empty()) {
      app.Status = "warning", app.Message = "应用凭证有效，但缺少开发者 Open ID";
    } else {
      app.Status = "ok", app.Message = "应用凭证有效";
    }
    return {net, app};
  }

  // Checks that the program of the command can be found, without starting it. A command whose
  // program cannot be told gives a warning, because only a real session can show whether it works.
  EnvironmentCheckStep probeAgentCommand(const RuntimeConfig& cfg) const {
    EnvironmentCheckStep s{"agent_command", "Agent 启动命令", "error", ""};
    std::string command = TrimUnicodeSpace(cfg.AgentCommand);
    // The Codex kind can do without a command, its program name being the default; other kinds
    // with a blank command end in the error below.
    if (command.empty() && ParseAgentKind(ToLowerASCII(TrimUnicodeSpace(cfg.AgentKind))) == AgentKind::Codex) {
      command = "codex";
    }
    if (command.empty()) return s.Message = "尚未配置 Agent 启动命令", s;
    std::string program = FirstEnvironmentCommand(command);
    if (program.empty()) return s.Status = "warning", s.Message = "命令已配置，但组合命令需要启动会话后验证", s;
    bool exists = program[0] == '/' ? isExecutableFile(program) : !findExecutable(program).empty();
    if (!exists) return s.Message = "找不到已配置的 Agent 启动命令", s;
    // With "viruz x claude" the first program only launches the second, so both have to be
    // installed. The label names the one still missing.
    std::string x = ViruzXAgent(command);
    const AgentKind xKind = ParseAgentKind(x);
    if ((xKind == AgentKind::Codex || xKind == AgentKind::Claude) && findExecutable(x).empty()) {
      std::string label = xKind == AgentKind::Claude ? "Claude Code" : "Codex";
      return s.Message = "Viruz X " + label + " 还需要安装 " + label, s;
    }
    return s.Status = "ok", s.Message = "启动命令可用", s;
  }

  // Looks for the hook's marker as plain text in the agent's settings file. The file is not
  // parsed, so the same search serves JSON and TOML.
  std::optional<EnvironmentCheckStep> probeHook(const RuntimeConfig& cfg) const {
    const AgentKind kind = ParseAgentKind(EnvironmentAgentKind(cfg));
    if (kind == AgentKind::Unknown) return std::nullopt;
    std::string h = home(), file, marker;
    // A variable holding only blanks counts as unset.
    auto dirOr = [&](const char* var, const std::string& fallback) {
      std::string v = TrimUnicodeSpace(o_.Env(var));
      return v.empty() ? fallback : v;
    };
    if (kind == AgentKind::Viruz) file = h + "/.viruz/settings.json", marker = "--claude-stop";
    if (kind == AgentKind::Claude) file = dirOr("CLAUDE_CONFIG_DIR", h + "/.claude") + "/settings.json", marker = "--claude-stop";
    if (kind == AgentKind::Codex) file = h + "/.codex/config.toml", marker = "--codex-notify";
    if (kind == AgentKind::Traecli) file = dirOr("TRAE_HOME", h + "/.trae") + "/traecli.toml", marker = "--codex-notify";
    // The step starts out as the error, so a file that cannot be opened or lacks the marker simply
    // returns it.
    EnvironmentCheckStep s{"agent_hook", "Agent 完成通知", "error", "完成通知未正确安装，重新启动 Kivo 可自动修复"};
    std::ifstream in(file, std::ios::binary);
    if (!in) return s;
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(marker) == std::string::npos) return s;
    s.Status = "ok", s.Message = "通知配置正常";
    return s;
  }

  EnvironmentCheckOptions o_;
};

}  // namespace

std::shared_ptr<httpapi::EnvironmentChecker> NewEnvironmentChecker(EnvironmentCheckOptions options) {
  return std::make_shared<RealEnvironmentChecker>(std::move(options));
}

// Only the base address is set; the variables, search directories and browser names keep the
// defaults of the options.
std::shared_ptr<httpapi::EnvironmentChecker> NewServiceEnvironmentChecker() {
  EnvironmentCheckOptions options;
  options.OpenBase = LarkOpenBaseURL();
  return NewEnvironmentChecker(std::move(options));
}

// The order is the search order, so installs below the home directory win over system ones.
std::vector<std::string> EnvironmentPathEntries(const std::string& home) {
  return {home + "/.viruz/global-install/bin", home + "/.local/bin", home + "/.node/bin", home + "/.npm-global/bin",
          home + "/bin", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"};
}

// Reads only up to the first semicolon and skips leading assignments as well as an env call with
// its own. From "A=1 /usr/bin/env B=2 'claude' -p; ls" it skips A=1, env and B=2 and returns
// claude without quotes.
std::string FirstEnvironmentCommand(const std::string& command) {
  auto words = splitWords(TrimUnicodeSpace(command.substr(0, command.find(';'))));
  size_t i = 0;
  while (i < words.size() && words[i].find('=') != std::string::npos && words[i][0] != '=') ++i;
  if (i < words.size() && lastElement(words[i]) == "env") {
    ++i;
    while (i < words.size() && words[i].find('=') != std::string::npos) ++i;
  }
  // source and "." run a script inside the shell, so the program behind them cannot be told from
  // the text.
  if (i >= words.size() || words[i] == "source" || words[i] == ".") return "";
  std::string w = words[i];
  size_t b = w.find_first_not_of("'\""), e = w.find_last_not_of("'\"");
  return b == std::string::npos ? "" : w.substr(b, e - b + 1);
}

std::string ViruzXAgent(const std::string& command) {
  auto words = splitWords(ToLowerASCII(command));
  for (size_t i = 0; i < words.size(); ++i) {
    if (!IsViruzProgramName(withoutExe(lastElement(words[i])))) continue;
    if (i + 2 < words.size() && words[i + 1] == "x") return words[i + 2];
    return "";
  }
  return "";
}

// A configured Codex kind wins over the command. Other configured kinds are not consulted: the
// program name decides, and for a Viruz command the agent behind its x.
std::string EnvironmentAgentKind(const RuntimeConfig& cfg) {
  if (ParseAgentKind(ToLowerASCII(TrimUnicodeSpace(cfg.AgentKind))) == AgentKind::Codex) {
    return AgentKindText(AgentKind::Codex);
  }
  std::string name = withoutExe(ToLowerASCII(lastElement(FirstEnvironmentCommand(cfg.AgentCommand))));
  if (IsViruzProgramName(name)) {
    const AgentKind x = ParseAgentKind(ViruzXAgent(cfg.AgentCommand));
    // An x agent other than these two falls back to Viruz's own hook.
    return AgentKindText(x == AgentKind::Codex || x == AgentKind::Claude ? x : AgentKind::Viruz);
  }
  return AgentKindText(AgentKindOfProgram(name));
}

}  // namespace kivo::app
