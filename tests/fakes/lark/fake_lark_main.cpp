// The fake Feishu/Lark platform as a program, for tests of the whole
// executable and of other clients: prints its base address on the first line
// and serves until its standard input closes. Point the service at it with
// KIVO_LARK_OPEN_BASE_URL; a test drives it through its routes under /fake/.

#include <iostream>
#include <string>

#include "fakes/lark/fake_lark_platform.h"

int main() {
  kivo::fakes::FakeLarkPlatform fake;
  fake.EnableControlRoutes();
  std::cout << fake.BaseURL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
