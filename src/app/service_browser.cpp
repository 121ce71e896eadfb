#include "app/service_browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "session/unique_fd.h"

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
  // What the opener and the browser it starts print goes to the log file,
  // not to the terminal the service was started in.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    posix_spawnattr_destroy(&attr);
    return Error::New(std::string("pipe: ") + std::strerror(e));
  }
  session::UniqueFd read_end(out[0]);
  session::UniqueFd write_end(out[1]);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&files, write_end.get(), 2);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &files, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  write_end.reset();
  if (rc != 0) return Error::New("exec: \"" + (*argv)[0] + "\": " + std::strerror(rc));

  // Openers may stay until the browser closes, and the browser may keep their
  // output open longer; the service must not wait for either at shutdown, so
  // the reaper and the reader are detached and hold nothing but the pid and
  // the read end of the output.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  std::thread([from = std::move(read_end)] {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(from.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        if (nl > 0) log::FileLine(std::string_view(pending).substr(0, nl));
      }
      if (pending.size() > 64 * 1024) {
        log::FileLine(pending);
        pending.clear();
      }
    }
    if (!pending.empty()) log::FileLine(pending);
  }).detach();
  return Error();
}

}  // namespace kivo::app
