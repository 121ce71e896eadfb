// The suites' entry point. Code under test hands some work to detached
// threads (card patches, queue drains, timers); such work may still be
// running when the last test ends. Leaving without static destructors keeps
// it from touching objects destroyed at exit.

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(rc);
}
