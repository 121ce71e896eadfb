#include "common/exec_descriptors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/close_range.h>

namespace kivo {

void CloseOnExecFrom(int first) noexcept {
  if (first < 0) first = 0;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag: every possible descriptor one by one,
  // up to the limit read straight from the kernel.
  struct rlimit limit{};
  long top = 1024;
  if (::syscall(SYS_getrlimit, RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    top = static_cast<long>(limit.rlim_cur);
  }
  for (long fd = first; fd < top; ++fd) {
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

Error SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return Error::New(std::string("fcntl FD_CLOEXEC: ") + std::strerror(errno));
  }
  return Error();
}

}  // namespace kivo
