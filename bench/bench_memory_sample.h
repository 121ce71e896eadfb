#pragma once
// The benchmark process's own memory at one moment: resident and anonymous
// pages as the kernel counts them, the heap still allocated as the allocator
// counts it, and what the allocator holds freed without having given it back.

#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace kivo::bench {

struct MemorySample {
  long rssKiB = 0, anonKiB = 0;
  size_t heapBytes = 0;  // allocated and not freed
  size_t freeBytes = 0;  // freed, still in the allocator's arenas (resident or not)
};

inline MemorySample SampleMemory() {
  MemorySample s;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
    if (line.rfind("RssAnon:", 0) == 0) s.anonKiB = std::stol(line.substr(8));
  }
  const struct mallinfo2 mi = ::mallinfo2();
  s.heapBytes = mi.uordblks + mi.hblkhd;
  s.freeBytes = mi.fordblks;
  return s;
}

}  // namespace kivo::bench
