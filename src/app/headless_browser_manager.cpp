/*
 * Keeps at most one recorded Chrome process per session and follows each one from start to
 * reaping. Ensure claims the session in starting_, does the slow launch without mu_, then turns
 * the claim into a sessions_ entry; Stop and StopAll cancel by removing claim or entry before they
 * signal. A waiter thread per browser reaps it, closes its done signal and decides whether the end
 * counts as a failed start. mu_ guards the session state and tasksMu_ the thread list, and the
 * start-failed hook runs with neither held.
 */
#include "app/headless_browser_manager.h"

#include <csignal>
#include <unistd.h>

#include "app/chrome_discovery.h"
#include "app/headless_chrome_args.h"
#include "app/renderer_process.h"
#include "app/renderer_profile.h"
#include "common/duration_text.h"
#include "common/log.h"
#include "common/percent_encoding.h"
#include "httpapi/headless_launch_tokens.h"

namespace kivo::app {

// With the default options, failures in a row wait 30, 60, 120, 240 and then 300 seconds, since
// the doubled 480 is over the cap.
HeadlessBrowserManager::HeadlessBrowserManager(HeadlessBrowserOptions options)
    : options_(std::move(options)), backoff_(options_.startRetryFirst, options_.startRetryLongest) {}

HeadlessBrowserManager::~HeadlessBrowserManager() { Close(); }

void HeadlessBrowserManager::SetLaunchTokens(std::shared_ptr<httpapi::HeadlessLaunchTokens> tokens) {
  std::lock_guard lk(mu_);
  tokens_ = std::move(tokens);
}

void HeadlessBrowserManager::SetStartFailed(std::function<void(const std::string& sessionID)> hook) {
  std::lock_guard lk(mu_);
  startFailed_ = std::move(hook);
}

bool HeadlessBrowserManager::CanStart() const {
  {
    std::lock_guard lk(mu_);
    if (closed_ || !tokens_ || !backoff_.Allowed(options_.now())) return false;
  }
  return !FindChrome(options_.env).empty();
}

void HeadlessBrowserManager::tellStartFailed(const std::string& sessionID) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(mu_);
    // Copied out so that the hook runs unlocked: mu_ is not recursive, and a hook that asked
    // CanStart would otherwise deadlock.
    hook = startFailed_;
  }
  if (hook) hook(sessionID);
}

void HeadlessBrowserManager::startFailed(const std::string& sessionID, const std::string& why) {
  RendererStartBackoff::Clock::duration wait{};
  {
    std::lock_guard lk(mu_);
    wait = backoff_.Failed(options_.now());
  }
  log::Printf("headless browser start failed: {}; the next start waits {}", why,
              FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(wait)));
  tellStartFailed(sessionID);
}

int HeadlessBrowserManager::RendererPID(const std::string& sessionID) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionID);
  return it == sessions_.end() || !it->second.process ? 0 : static_cast<int>(it->second.process->Pid());
}

std::string HeadlessBrowserManager::pageURL(const std::string& sessionID, const std::string& token) const {
  // Both values are escaped so that they cannot add parameters of their own: a session named a&b
  // is sent as session=a%26b.
  return "http://localhost:" + options_.port + options_.pathPrefix + "/?session=" + QueryEscape(sessionID) +
         "&headless=1&headless_token=" + QueryEscape(token);
}

void HeadlessBrowserManager::spawnTask(std::function<void()> fn) {
  std::lock_guard lk(tasksMu_);
  // Threads that ended are joined here, so the list stays as long as the
  // number of renderers still running or being stopped.
  std::erase_if(tasks_, [](Task& t) {
    // finished is set as a task's last step, so this join is brief, and a task that spawns another
    // cannot join itself.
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
  bool heldBack = false;
  {
    std::lock_guard lk(mu_);
    auto running = sessions_.find(sessionID);
    if (closed_ || (running != sessions_.end() && running->second.process) || starting_.count(sessionID)) return;
    // Held back silently: the failure that started the wait was logged.
    heldBack = !backoff_.Allowed(options_.now());
    if (!heldBack) {
      // The number tells two starts of one session apart: if Stop drops start 1 and a new Ensure
      // claims 2, start 1 finds 2 in the map and leaves that claim alone.
      start = ++nextStart_;
      starting_[sessionID] = start;
      tokens = tokens_;
    }
  }
  if (heldBack) return tellStartFailed(sessionID);
  auto giveUp = [&] {
    std::lock_guard lk(mu_);
    auto it = starting_.find(sessionID);
    if (it != starting_.end() && it->second == start) starting_.erase(it);
  };

  const std::string chrome = FindChrome(options_.env);
  // A missing browser or token source tells the session but does not lengthen the wait, as
  // startFailed would.
  if (chrome.empty()) {
    log::Line("headless browser unavailable: Chrome/Chromium not found");
    giveUp();
    return tellStartFailed(sessionID);
  }
  if (!tokens) {
    log::Line("headless browser start failed: no sign-in for the renderer's page");
    giveUp();
    return tellStartFailed(sessionID);
  }
  auto profile = RendererProfile::Create();
  if (!profile) {
    log::Printf("headless browser profile setup failed: {}", profile.error().message());
    giveUp();
    return startFailed(sessionID, "no profile");
  }
  auto token = tokens->Issue();
  if (!token) {
    giveUp();
    return startFailed(sessionID, token.error().message());
  }
  const std::vector<std::string> args =
      HeadlessChromeArgs((*profile)->Path(), pageURL(sessionID, *token), ::geteuid() == 0);
  auto started = RendererProcess::Start(chrome, args);
  if (!started) {
    tokens->Forget(*token);
    giveUp();
    return startFailed(sessionID, started.error().message());  // the profile goes with its owner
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
  // Runs even for a browser that was not recorded, so that it is reaped and its token dropped. The
  // profile is held by a shared_ptr because std::function needs a copyable callable.
  spawnTask([this, sessionID, process, profile = std::shared_ptr<RendererProfile>(std::move(*profile)), done,
             token = *token, tokens, keep]() mutable {
    Error err = process->Wait();
    if (keep && err) log::Printf("headless browser exited: {}", err.message());
    // Asked before Forget drops the token, as the answer decides between success and failure
    // below.
    const bool signedIn = tokens->Used(token);
    tokens->Forget(token);
    // Wakes a pending kill timer, which then sends nothing.
    done->Close();
    // Ended by itself, not by a stop: the entry still records it.
    bool byItself = false;
    if (keep) {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(sessionID);
      // Stop and StopAll take the entry out before they signal, so finding it here means neither
      // asked for the end. Comparing the process keeps a newer renderer of the same session in
      // place.
      byItself = it != sessions_.end() && it->second.process == process;
      if (byItself) sessions_.erase(it);
      if (signedIn) backoff_.Succeeded();
    }
    profile.reset();
    if (byItself && !signedIn) startFailed(sessionID, "the browser ended before its page signed in");
  });
  // A Stop or StopAll came in while the browser started, or another start won.
  if (!keep) terminate(process, done);
}

void HeadlessBrowserManager::Stop(const std::string& sessionID) {
  if (sessionID.empty()) return;
  Renderer r;
  {
    std::lock_guard lk(mu_);
    // Goes first because a start in progress has no sessions_ entry and would be missed by the
    // return below.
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
    // Set before StopAll, so no Ensure can place a new claim after starting_ was cleared.
    closed_ = true;
  }
  StopAll();
  // Every waiter and kill timer is joined: a browser that ignores SIGTERM is
  // still killed before the service exits, at most the kill grace later.
  for (;;) {
    // Repeated until the list is empty, since a task being joined may add others; the joins happen
    // without tasksMu_, which a task needs to mark itself finished.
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
  // A browser that ends after 300 ms closes done and this thread just returns; one still there
  // after the default 2000 ms has its whole group killed.
  spawnTask([process, done, grace = options_.killGrace] {
    if (!done->WaitFor(grace)) (void)process->SignalGroup(SIGKILL);  // (void): reaped meanwhile
  });
}

}  // namespace kivo::app
