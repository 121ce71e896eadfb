/*
 * Finds the running program's own file through the link /proc/self/exe.
 */
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "app/service.h"

namespace kivo::app {

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error::New(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  // readlink adds no terminating zero, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace kivo::app
