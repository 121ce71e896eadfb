#include "common/log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "common/timefmt.h"

namespace kivo::log {
namespace {

struct Logger {
  std::mutex mu;
  int fd = -1;
  bool capture = false;
  std::string captured;
};

Logger& Instance() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

void WriteAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log write
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

Error OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Error::New("open log file " + path + ": " + std::strerror(errno));
  }
  Logger& l = Instance();
  std::lock_guard<std::mutex> lk(l.mu);
  if (l.fd >= 0) ::close(l.fd);
  l.fd = fd;
  return Error();
}

void CloseFile() {
  Logger& l = Instance();
  std::lock_guard<std::mutex> lk(l.mu);
  if (l.fd >= 0) ::close(l.fd);
  l.fd = -1;
}

namespace {

void WriteLogLine(std::string_view text, bool to_stderr) {
  std::string line = FormatLogTime(std::chrono::system_clock::now());
  line += ' ';
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  Logger& l = Instance();
  std::lock_guard<std::mutex> lk(l.mu);
  // A capturing test takes the lines instead of standard error, keeping test output readable.
  if (l.capture) {
    l.captured += line;
  } else if (to_stderr) {
    WriteAll(STDERR_FILENO, line);
  }
  if (l.fd >= 0) WriteAll(l.fd, line);
}

}  // namespace

void Line(std::string_view text) { WriteLogLine(text, true); }

void FileLine(std::string_view text) { WriteLogLine(text, false); }

void SetCaptureForTesting(bool on) {
  Logger& l = Instance();
  std::lock_guard<std::mutex> lk(l.mu);
  l.capture = on;
  if (!on) l.captured.clear();
}

std::string TakeCapturedForTesting() {
  Logger& l = Instance();
  std::lock_guard<std::mutex> lk(l.mu);
  std::string out;
  out.swap(l.captured);
  return out;
}

}  // namespace kivo::log
