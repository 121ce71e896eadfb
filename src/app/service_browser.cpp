#include "app/service_browser.h"

#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <cstring>
#include <thread>

namespace kivo::app {

extern "C" char** environ;

std::string StartupBrowserURL(const Config& cfg, const std::string& listener_port, const InterfaceLister& list) {
  Config copy = cfg;
  copy.Port = listener_port;
  std::string url = DashboardURLForConfig(copy, list);
  if (url.empty()) return "http://localhost:" + listener_port + "/";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/";
}

Result<std::vector<std::string>> BrowserOpenCommand(const std::string& os, const std::string& url) {
  if (os == "Linux") return std::vector<std::string>{"xdg-open", url};
  if (os == "Darwin") return std::vector<std::string>{"open", url};
  std::string name = os;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Error::New("browser auto-open is unsupported on " + name);
}

Error OpenBrowserURL(const std::string& url) {
  struct utsname u{};
  std::string os = ::uname(&u) == 0 ? u.sysname : "unknown";
  auto argv = BrowserOpenCommand(os, url);
  if (!argv) return argv.error();

  std::vector<char*> args;
  for (std::string& a : *argv) args.push_back(a.data());
  args.push_back(nullptr);

  // The opener gets the signal handling of a fresh process, not the service's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::New("exec: \"" + (*argv)[0] + "\": " + std::strerror(rc));

  // Openers may stay until the browser closes; the service must not wait for
  // that at shutdown, so the reaper is detached and holds nothing but the pid.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Error();
}

}  // namespace kivo::app
