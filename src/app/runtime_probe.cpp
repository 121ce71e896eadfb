/*
 * Answers whether a recorded service still responds, whether its port is closed and whether its
 * process has ended. ProbeRuntime asks over loopback HTTP and accepts an answer only from the
 * instance named in the record. PortRefusesConnection and ProcessGone rest on system calls and
 * report true only on positive evidence, so an unclear outcome counts as still there. ProcessWatch
 * holds a process by descriptor where it can get one and otherwise polls ProcessGone.
 */
#include "app/runtime_probe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/http_client.h"
#include "common/http_status_text.h"
#include "common/json.h"
#include "common/strings.h"

namespace kivo::app {

Error ProbeRuntime(RuntimeRecord& record, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + record.Port + "/api/runtime";
  req.headers = {{"X-Kivo-Control-Token", record.Token}};
  req.timeout = timeout;
  auto resp = HttpDo(req);
  if (!resp) return resp.error();
  if (resp->status != 200) return Error::New("runtime status " + HttpStatusText(resp->status));
  auto j = JsonParse(resp->body);
  if (!j) return j.error();
  if (!j->is_object()) return Error::New("runtime status: answer is not an object");
  auto id = j->find("instance_id");
  // The checks run left to right: a missing or non-string id is caught before get<std::string>()
  // could throw on it.
  if (id == j->end() || !id->is_string() || id->get<std::string>() != record.InstanceID) {
    return Error::New("runtime instance changed");
  }
  // Cleared only once the id has matched, so a failed probe leaves the earlier list alone.
  // Afterwards an unset Bots means that the answer had no "bots" array, while an empty list means
  // that the array had no usable entry.
  record.Bots.reset();
  if (auto bots = j->find("bots"); bots != j->end() && bots->is_array()) {
    std::vector<httpapi::BotConnectionStatus> list;
    for (const Json& b : *bots) {
      if (!b.is_object()) continue;
      httpapi::BotConnectionStatus s;
      s.ID = b.value("id", "");
      s.Name = b.value("name", "");
      s.Status = b.value("status", "");
      list.push_back(std::move(s));
    }
    record.Bots = std::move(list);
  }
  return Error();
}

bool PortRefusesConnection(const std::string& port, std::chrono::milliseconds timeout) {
  // The digit check and the length limit keep std::stoi within int. "99999" gets through here and
  // is turned away by the range check below.
  if (!IsASCIIDigits(port) || port.size() > 5) return false;
  const int n = std::stoi(port);
  if (n <= 0 || n > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(n));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED) {
      refused = true;
    } else if (errno == EINPROGRESS) {
      // A non-blocking connect is still under way here. The socket turns writable on success and
      // on failure alike, so SO_ERROR has to tell which it was. A timeout leaves refused false.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0) refused = err == ECONNREFUSED;
      }
    }
  }
  ::close(fd);
  return refused;
}

namespace {

// The state letter of /proc/<pid>/stat: after the command name in parentheses,
// which may itself hold ") ".
char ProcessState(int pid) {
  // Returns 0 when the state cannot be read, which ProcessGone takes as not ended.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string_view stat(buf, static_cast<size_t>(n));
  // The last ")" ends the name. In "42 (a) b) Z 1" it is at index 8, so the state is at index 10:
  // "Z".
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

bool ProcessGone(int pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks the target. A failure other than ESRCH, such as
  // EPERM for another user's process, means that the process exists.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A process that has ended but was not reaped still has its id.
  const char state = ProcessState(pid);
  return state == 'Z' || state == 'X';
}

ProcessWatch::ProcessWatch(int pid) {
  if (pid <= 0) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pid_ = pid;
    pidfd_ = fd;
    return;
  }
  // pid_ stays 0, so Watching() is false and WaitForEnd returns false at once.
  if (errno == ESRCH) return;
  // No process descriptors in this kernel: the id is looked at instead.
  if (!ProcessGone(pid)) pid_ = pid;
}

ProcessWatch::~ProcessWatch() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ProcessWatch::WaitForEnd(std::chrono::milliseconds limit) {
  if (!Watching()) return false;
  if (pidfd_ >= 0) {
    // The descriptor turns readable when the process ends, reaped or not.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The deadline is fixed before the loop, so a poll interrupted by a signal resumes with the
    // time left and not with the full limit.
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
      pollfd p{pidfd_, POLLIN, 0};
      // Clamped at 0 because a negative timeout makes poll wait without end.
      const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before the deadline, so even a limit of zero gets one check.
    if (ProcessGone(pid_)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kivo::app
