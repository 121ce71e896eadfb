#include <cstdio>

#include "app/version.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("kivo %s: the service entry is not built yet\n", kivo::app::kVersion);
  return 1;
}
