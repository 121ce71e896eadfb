/*
 * Derives the connection cap from the open-file limit and checks caller-supplied counts against
 * it, keeping no state.
 */
#include "httpapi/connection_cap.h"

#include <sys/resource.h>

#include <algorithm>

namespace kivo::httpapi {

ConnectionCap ConnectionCapFor(size_t wanted, uint64_t open_file_limit) {
  const uint64_t reserve = std::max<uint64_t>(64, open_file_limit / 4);
  // With 1024 descriptors the reserve is 256 and the room 768. With 100, the minimum reserve of 64
  // would take more than half, so the room is 50.
  const uint64_t room =
      open_file_limit > 2 * reserve ? open_file_limit - reserve : open_file_limit / 2;
  ConnectionCap cap;
  cap.total = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(wanted, room)));
  // A total of 512 keeps 64 for loopback and leaves 448 for remote peers; a total of 1 keeps none.
  const size_t loopback_share = cap.total > 1 ? std::max<size_t>(1, cap.total / 8) : 0;
  cap.remote = cap.total - loopback_share;
  return cap;
}

uint64_t OpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return uint64_t{1} << 20;
  return rl.rlim_cur;
}

bool AdmitConnection(const ConnectionCap& cap, size_t open, size_t open_remote, bool loopback) {
  if (open >= cap.total) return false;
  return loopback || open_remote < cap.remote;
}

}  // namespace kivo::httpapi
