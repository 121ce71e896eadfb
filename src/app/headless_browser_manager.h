#pragma once
// The headless renderers of one bot runtime: one browser per session that needs
// its screen rendered with no viewer open. The session runtime reaches it only
// through the Manager's three browser hooks (needed: Ensure; active and
// stopped: Stop) and its question whether a renderer can be started now
// (CanStart). No failure reaches the caller; each is logged, and the session
// whose renderer does not come is told (SetStartFailed), so that its screen
// requests stop waiting for it.
//
// A browser that cannot start holds the next start back (RendererStartBackoff):
// a start fails when the browser cannot be started or ends by itself before its
// page signed in.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/env_bool.h"
#include "app/renderer_start_backoff.h"
#include "common/one_shot_signal.h"

namespace kivo::httpapi {
class HeadlessLaunchTokens;
}

namespace kivo::app {

class RendererProcess;
class RendererProfile;

struct HeadlessBrowserOptions {
  std::string port;        // the service's listening port, as text
  std::string pathPrefix;  // "" for the main runtime, "/bots/<id>" for a further bot
  EnvLookup env = ProcessEnv;
  // How long a renderer told to stop may take before its group is killed.
  std::chrono::milliseconds killGrace{2000};
  // After a failed start the next one waits this long, doubled with every
  // failure in a row up to startRetryLongest; the clock that measures it.
  std::chrono::milliseconds startRetryFirst{30000};
  std::chrono::milliseconds startRetryLongest{300000};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class HeadlessBrowserManager {
 public:
  explicit HeadlessBrowserManager(HeadlessBrowserOptions options);
  // Close.
  ~HeadlessBrowserManager();
  HeadlessBrowserManager(const HeadlessBrowserManager&) = delete;
  HeadlessBrowserManager& operator=(const HeadlessBrowserManager&) = delete;

  // Where the page addresses get their one-time sign-in tokens; set once the
  // main HTTP front exists. Without it a renderer cannot sign in, so none starts.
  void SetLaunchTokens(std::shared_ptr<httpapi::HeadlessLaunchTokens> tokens);
  // Told, on a thread of the start, the session whose renderer an Ensure did
  // not bring: no browser, a start held back or failed. Set once at wiring.
  void SetStartFailed(std::function<void(const std::string& sessionID)> hook);

  // Whether an Ensure now could bring a renderer: a browser is there, the page
  // can sign in, the manager is open and no failed start holds starts back.
  bool CanStart() const;

  // Starts the session's renderer unless one runs or is being started.
  void Ensure(const std::string& sessionID);
  // Stops the session's renderer if there is one; cancels a start in progress.
  void Stop(const std::string& sessionID);
  void StopAll();
  // StopAll, and no renderer starts afterwards (a hook call still on its way
  // at shutdown would otherwise leave a browser behind the service); then waits
  // until every browser has ended, at most the kill grace and the time to reap.
  void Close();

  // The process id of the session's recorded renderer, 0 without one.
  int RendererPID(const std::string& sessionID) const;

 private:
  struct Renderer {
    std::shared_ptr<RendererProcess> process;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<OneShotSignal> done;
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> finished;  // written under tasksMu_
  };

  std::string pageURL(const std::string& sessionID, const std::string& token) const;
  // A start failed (logged with why): the next waits, and the session is told.
  void startFailed(const std::string& sessionID, const std::string& why);
  void tellStartFailed(const std::string& sessionID);
  void terminate(const std::shared_ptr<RendererProcess>& process, const std::shared_ptr<OneShotSignal>& done);
  // Runs fn on a thread the destructor joins; finished ones are joined here.
  void spawnTask(std::function<void()> fn);

  const HeadlessBrowserOptions options_;
  mutable std::mutex mu_;  // over the two maps, tokens_, startFailed_ and backoff_
  std::map<std::string, Renderer> sessions_;
  std::map<std::string, uint64_t> starting_;
  uint64_t nextStart_ = 0;
  bool closed_ = false;
  std::shared_ptr<httpapi::HeadlessLaunchTokens> tokens_;
  std::function<void(const std::string&)> startFailed_;
  RendererStartBackoff backoff_;

  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

}  // namespace kivo::app
