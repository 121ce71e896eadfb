/*
 * Counts the processors in the calling thread's affinity mask, falling back to the hardware count
 * and then to 1.
 */
#include "common/usable_processors.h"

#include <sched.h>

#include <thread>

namespace kivo {

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? static_cast<int>(all) : 1;
}

}  // namespace kivo
