#include "app/headless_browser_manager.h"

#include <csignal>
#include <unistd.h>

#include "app/chrome_discovery.h"
#include "app/headless_chrome_args.h"
#include "app/renderer_process.h"
#include "app/renderer_profile.h"
#include "common/log.h"
#include "common/percent_encoding.h"
#include "httpapi/headless_launch_tokens.h"

namespace kivo::app {

HeadlessBrowserManager::HeadlessBrowserManager(HeadlessBrowserOptions options) : options_(std::move(options)) {}

HeadlessBrowserManager::~HeadlessBrowserManager() { Close(); }

void HeadlessBrowserManager::SetLaunchTokens(std::shared_ptr<httpapi::HeadlessLaunchTokens> tokens) {
  std::lock_guard lk(mu_);
  tokens_ = std::move(tokens);
}

int HeadlessBrowserManager::RendererPID(const std::string& sessionID) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionID);
  return it == sessions_.end() || !it->second.process ? 0 : static_cast<int>(it->second.process->Pid());
}

std::string HeadlessBrowserManager::pageURL(const std::string& sessionID, const std::string& token) const {
  return "http://localhost:" + options_.port + options_.pathPrefix + "/?session=" + QueryEscape(sessionID) +
         "&headless=1&headless_token=" + QueryEscape(token);
}

void HeadlessBrowserManager::spawnTask(std::function<void()> fn) {
  std::lock_guard lk(tasksMu_);
  // Threads that ended are joined here, so the list stays as long as the
  // number of renderers still running or being stopped.
  std::erase_if(tasks_, [](Task& t) {
    if (!*t.finished) return false;
    t.thread.join();
    return true;
  });
  auto finished = std::make_shared<bool>(false);
  tasks_.push_back(Task{std::thread([this, fn = std::move(fn), finished] {
                          fn();
                          std::lock_guard done(tasksMu_);
                          *finished = true;
                        }),
                        finished});
}

void HeadlessBrowserManager::Ensure(const std::string& sessionID) {
  if (sessionID.empty()) return;
  uint64_t start = 0;
  std::shared_ptr<httpapi::HeadlessLaunchTokens> tokens;
  {
    std::lock_guard lk(mu_);
    auto running = sessions_.find(sessionID);
    if (closed_ || (running != sessions_.end() && running->second.process) || starting_.count(sessionID)) return;
    start = ++nextStart_;
    starting_[sessionID] = start;
    tokens = tokens_;
  }
  auto giveUp = [&] {
    std::lock_guard lk(mu_);
    auto it = starting_.find(sessionID);
    if (it != starting_.end() && it->second == start) starting_.erase(it);
  };

  const std::string chrome = FindChrome(options_.env);
  if (chrome.empty()) {
    log::Line("headless browser unavailable: Chrome/Chromium not found");
    return giveUp();
  }
  if (!tokens) {
    log::Line("headless browser start failed: no sign-in for the renderer's page");
    return giveUp();
  }
  auto profile = RendererProfile::Create();
  if (!profile) {
    log::Printf("headless browser profile setup failed: {}", profile.error().message());
    return giveUp();
  }
  auto token = tokens->Issue();
  if (!token) {
    log::Printf("headless browser start failed: {}", token.error().message());
    return giveUp();
  }
  const std::vector<std::string> args =
      HeadlessChromeArgs((*profile)->Path(), pageURL(sessionID, *token), ::geteuid() == 0);
  auto started = RendererProcess::Start(chrome, args);
  if (!started) {
    tokens->Forget(*token);
    log::Printf("headless browser start failed: {}", started.error().message());
    return giveUp();  // the profile goes with its owner
  }
  std::shared_ptr<RendererProcess> process = std::move(*started);
  auto done = std::make_shared<OneShotSignal>();

  bool keep = false;
  {
    std::lock_guard lk(mu_);
    auto it = starting_.find(sessionID);
    if (it != starting_.end() && it->second == start && !sessions_.count(sessionID)) {
      starting_.erase(it);
      sessions_[sessionID] = Renderer{process, std::chrono::steady_clock::now(), done};
      keep = true;
    }
  }
  if (keep) {
    log::Printf("headless browser started for terminal snapshots (pid={}, session={})", process->Pid(), sessionID);
  }
  spawnTask([this, sessionID, process, profile = std::shared_ptr<RendererProfile>(std::move(*profile)), done,
             token = *token, tokens, keep]() mutable {
    Error err = process->Wait();
    if (keep && err) log::Printf("headless browser exited: {}", err.message());
    tokens->Forget(token);
    done->Close();
    if (keep) {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(sessionID);
      if (it != sessions_.end() && it->second.process == process) sessions_.erase(it);
    }
    profile.reset();
  });
  // A Stop or StopAll came in while the browser started, or another start won.
  if (!keep) terminate(process, done);
}

void HeadlessBrowserManager::Stop(const std::string& sessionID) {
  if (sessionID.empty()) return;
  Renderer r;
  {
    std::lock_guard lk(mu_);
    starting_.erase(sessionID);
    auto it = sessions_.find(sessionID);
    if (it == sessions_.end()) return;
    r = std::move(it->second);
    sessions_.erase(it);
  }
  if (!r.process || r.done->Closed()) return;
  log::Printf("headless browser stopped (pid={}, session={})", r.process->Pid(), sessionID);
  terminate(r.process, r.done);
}

void HeadlessBrowserManager::StopAll() {
  std::map<std::string, Renderer> running;
  {
    std::lock_guard lk(mu_);
    running.swap(sessions_);
    starting_.clear();
  }
  for (auto& [id, r] : running) {
    if (!r.process || r.done->Closed()) continue;
    log::Printf("headless browser stopped (pid={}, session={})", r.process->Pid(), id);
    terminate(r.process, r.done);
  }
}

void HeadlessBrowserManager::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  StopAll();
  // Every waiter and kill timer is joined: a browser that ignores SIGTERM is
  // still killed before the service exits, at most the kill grace later.
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lk(tasksMu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (Task& t : tasks) t.thread.join();
  }
}

void HeadlessBrowserManager::terminate(const std::shared_ptr<RendererProcess>& process,
                                       const std::shared_ptr<OneShotSignal>& done) {
  if (!process || process->Pid() <= 0 || done->Closed()) return;
  if (!process->SignalGroup(SIGTERM)) {
    (void)process->Kill();  // (void): already reaped is as good as killed
    return;
  }
  spawnTask([process, done, grace = options_.killGrace] {
    if (!done->WaitFor(grace)) (void)process->SignalGroup(SIGKILL);  // (void): reaped meanwhile
  });
}

}  // namespace kivo::app
