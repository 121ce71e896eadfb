#include "common/rotating_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kivo::log {
namespace {

int OpenForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

Result<RotatingLogFile> RotatingLogFile::Open(const std::string& path, RotationLimits limits) {
  const int fd = OpenForAppend(path);
  if (fd < 0) return Error::New("open log file " + path + ": " + std::strerror(errno));
  struct stat st{};
  const int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return RotatingLogFile(fd, path, limits, size);
}

RotatingLogFile::RotatingLogFile(int fd, std::string path, RotationLimits limits, int64_t size)
    : fd_(fd), path_(std::move(path)), limits_(limits), size_(size) {}

RotatingLogFile::RotatingLogFile(RotatingLogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      limits_(other.limits_),
      size_(other.size_) {}

RotatingLogFile& RotatingLogFile::operator=(RotatingLogFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    limits_ = other.limits_;
    size_ = other.size_;
  }
  return *this;
}

RotatingLogFile::~RotatingLogFile() { Close(); }

void RotatingLogFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string RotatingLogFile::NameOf(int generation) const {
  return generation == 0 ? path_ : path_ + "." + std::to_string(generation);
}

void RotatingLogFile::Append(std::string_view line) {
  if (fd_ < 0) return;
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > limits_.maxBytes) Rotate();
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
    size_ += n;
  }
}

void RotatingLogFile::Rotate() {
  // Renames only: the lines written so far stay where they are, under the
  // next name, and the caller waits for a few renames and one open.
  for (int g = limits_.kept - 1; g >= 1; --g) {
    (void)std::rename(NameOf(g - 1).c_str(), NameOf(g).c_str());  // a generation missing so far has nothing to rename
  }
  const int fd = OpenForAppend(path_);
  // Without a new file the lines go on into the renamed one, and the next
  // try comes a whole size later.
  size_ = 0;
  if (fd < 0) return;
  ::close(fd_);
  fd_ = fd;
}

}  // namespace kivo::log
