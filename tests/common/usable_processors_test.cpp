// The processors a process may run on follow its CPU affinity, not the
// machine's count: pinned to one, the pools are sized for one.

#include "common/usable_processors.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <thread>

namespace kivo {
namespace {

TEST(UsableProcessors, FollowTheAffinityNotTheMachine) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableProcessors(), CPU_COUNT(&all));
  // On a thread of its own, so the pin never outlives the test.
  std::thread([&] {
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableProcessors(), 1);
  }).join();
  EXPECT_EQ(UsableProcessors(), CPU_COUNT(&all));
}

}  // namespace
}  // namespace kivo
