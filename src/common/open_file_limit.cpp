/*
 * Lifts the process's soft descriptor limit once and keeps both the outcome and the limit from
 * before. A mutex guards the one attempt and its cached result, while an atomic flag lets the old
 * limit be read without that mutex. The flag is set only after a successful setrlimit, so an
 * unchanged limit leaves nothing to restore.
 */
#include "common/open_file_limit.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace kivo {
namespace {

std::mutex gFileLimitMu;
bool gFileLimitDone = false;
Result<OpenFileLimitRaise> gFileLimitResult = Error::New("open file limit not raised");
// Written once under gFileLimitMu before gFileLimitRaised is set, read without the lock after.
rlimit gStartedProgramLimit{};
std::atomic<bool> gFileLimitRaised{false};

// The kernel's ceiling for an unbounded hard limit.
rlim_t KernelFileCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return 1u << 20;
}

Result<OpenFileLimitRaise> RaiseOnce() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::New(std::string("getrlimit: ") + std::strerror(errno));
  const rlim_t target = lim.rlim_max == RLIM_INFINITY ? KernelFileCeiling() : lim.rlim_max;
  OpenFileLimitRaise r{static_cast<uint64_t>(lim.rlim_cur), static_cast<uint64_t>(lim.rlim_cur),
                       static_cast<uint64_t>(lim.rlim_max)};
  // Already at the ceiling counts as success with before equal to now, and the flag stays false.
  // With soft 1,024 and hard 524,288 the code goes on and now becomes 524,288.
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= target) return r;
  rlimit raised = lim;
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Error::New(std::string("setrlimit: ") + std::strerror(errno));
  r.now = static_cast<uint64_t>(target);
  gStartedProgramLimit = lim;
  gFileLimitRaised.store(true, std::memory_order_release);
  return r;
}

}  // namespace

Result<OpenFileLimitRaise> RaiseOpenFileLimit() {
  std::lock_guard lk(gFileLimitMu);
  if (!gFileLimitDone) {
    gFileLimitResult = RaiseOnce();
    gFileLimitDone = true;
  }
  return gFileLimitResult;
}

bool StartedProgramFileLimit(rlimit& limit) {
  // The acquire load pairs with the release store in RaiseOnce, so a reader that sees true also
  // sees the complete saved limit.
  if (!gFileLimitRaised.load(std::memory_order_acquire)) return false;
  limit = gStartedProgramLimit;
  return true;
}

}  // namespace kivo
