#pragma once
// The log file, moved aside once it reaches its size: path is the file being
// written, path.1 the one before it, up to path.<kept-1>; the oldest beyond
// those is dropped. Each line lands whole in exactly one file.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo::log {

struct RotationLimits {
  int64_t maxBytes = 10 << 20;
  int kept = 5;  // files on disk, the one being written included; under 2 never rotates
};

class RotatingLogFile {
 public:
  RotatingLogFile() = default;
  // Opens path for append (mode 0644, created when missing); what it holds
  // already counts towards its size.
  static Result<RotatingLogFile> Open(const std::string& path, RotationLimits limits);

  RotatingLogFile(RotatingLogFile&& other) noexcept;
  RotatingLogFile& operator=(RotatingLogFile&& other) noexcept;
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;
  ~RotatingLogFile();

  bool is_open() const { return fd_ >= 0; }
  // Writes line at the end of the current file, first moving the files
  // along when the line would take a non-empty file past its size. Callers
  // serialise their calls. Failures are dropped: there is nowhere left to
  // report them.
  void Append(std::string_view line);
  void Close();

 private:
  RotatingLogFile(int fd, std::string path, RotationLimits limits, int64_t size);
  std::string NameOf(int generation) const;
  void Rotate();

  int fd_ = -1;
  std::string path_;
  RotationLimits limits_;
  int64_t size_ = 0;
};

// The process-wide logger's file (OpenFile of common/log.h) within other
// limits than the service's 10 MiB and 5 files.
Error OpenFile(const std::string& path, RotationLimits limits);

}  // namespace kivo::log
