#include "common/malloc_arenas.h"

#include <malloc.h>

namespace kivo {

bool CapMallocArenas(const std::string& envArenaMax) {
  if (!envArenaMax.empty()) return true;  // the allocator read the user's own cap
  return mallopt(M_ARENA_MAX, kServiceMallocArenas) == 1;
}

}  // namespace kivo
