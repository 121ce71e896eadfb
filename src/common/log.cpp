/*
 * Turns each text into one timestamped, escaped line for the log file and for standard error or a
 * test's capture buffer. Line and FileLine share WriteLogLine and differ only in whether standard
 * error may get the line. One Logger holds the file and the capture state, and its mutex stays
 * held through the writes, so lines of different threads do not mix.
 */
#include "common/log.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <unistd.h>

#include "common/rotating_log_file.h"
#include "common/timefmt.h"

namespace kivo::log {
namespace {

struct Logger {
  std::mutex mu;
  RotatingLogFile file;
  bool capture = false;
  std::string captured;
};

Logger& Instance() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

// write may take only part of the buffer, so the loop goes on from where it stopped; a call
// interrupted by a signal is repeated.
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

Error OpenFile(const std::string& path, RotationLimits limits) {
  // Opened before the lock is taken: a failure leaves the current file in use, and logging threads
  // do not wait for the open.
  auto file = RotatingLogFile::Open(path, limits);
  if (!file) return file.error();
  Logger& l = Instance();
  std::lock_guard<std::mutex> lk(l.mu);
  l.file = std::move(*file);
  return Error();
}

Error OpenFile(const std::string& path) { return OpenFile(path, RotationLimits{}); }

void CloseFile() {
  Logger& l = Instance();
  std::lock_guard<std::mutex> lk(l.mu);
  l.file.Close();
}

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and fall below 0x20, so it
    // would be escaped.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // High four bits first: ESC (0x1b) becomes \x1b.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

void WriteLogLine(std::string_view text, bool to_stderr) {
  std::string line = FormatLogTime(std::chrono::system_clock::now());
  line += ' ';
  // A text may end with its line end; every other line end is written out.
  if (text.ends_with('\n')) text.remove_suffix(1);
  line += EscapeControls(text);
  line += '\n';
  Logger& l = Instance();
  std::lock_guard<std::mutex> lk(l.mu);
  // A capturing test takes the lines instead of standard error, keeping test output readable.
  if (l.capture) {
    l.captured += line;
  } else if (to_stderr) {
    WriteAll(STDERR_FILENO, line);
  }
  l.file.Append(line);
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
  // The swap empties the buffer, so the next call returns only lines logged after this one.
  out.swap(l.captured);
  return out;
}

}  // namespace kivo::log
