// The service caps the allocator's arenas: threads that allocate at the same
// time share the capped arenas instead of each keeping one of its own (and
// the memory freed in it). Each case runs in a fresh child process, since an
// arena once made stays for the life of the process.

#include "common/malloc_arenas.h"

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

constexpr int kThreads = 16;

// The arenas the allocator has after kThreads threads, all alive at once,
// each allocated and freed on its own. Each block is published where the
// other threads could read it: a block nothing else sees may be left out by
// the compiler, malloc and free with it, and then no thread asks for an arena.
int ArenasAfterConcurrentThreads() {
  std::barrier allocated(kThreads);
  std::vector<void*> blocks(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      blocks[i] = std::malloc(4096);
      allocated.arrive_and_wait();
      std::free(blocks[i]);
    });
  }
  for (auto& t : threads) t.join();
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  int heaps = 0;
  for (size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++heaps;
  return heaps;
}

// Exits 0 when the arenas after the threads satisfy the check, else with the count.
template <typename Check>
[[noreturn]] void ExitWithArenaCheck(const std::string& envArenaMax, Check check) {
  if (!CapMallocArenas(envArenaMax)) std::_Exit(100);
  const int arenas = ArenasAfterConcurrentThreads();
  std::_Exit(arenas > 0 && check(arenas) ? 0 : (arenas < 0 ? 101 : arenas));
}

TEST(MallocArenas, ConcurrentThreadsShareTheCappedArenas) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithArenaCheck("", [](int arenas) { return arenas <= kServiceMallocArenas; }),
              ::testing::ExitedWithCode(0), "");
}

TEST(MallocArenas, AUsersOwnLimitIsLeftToTheAllocator) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The user's MALLOC_ARENA_MAX is read by the allocator itself at start; the
  // cap is not applied over it. Here the variable is only said to be set, so
  // the allocator's default stands: more arenas than the cap.
  EXPECT_EXIT(ExitWithArenaCheck("8", [](int arenas) { return arenas > kServiceMallocArenas; }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kivo
