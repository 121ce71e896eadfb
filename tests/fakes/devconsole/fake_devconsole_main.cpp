// The stand-in developer console as a program, for tests of the whole
// executable: prints its base address on the first line and serves until its
// standard input closes. The owner is logged in and has one released app.
// The same server is the fake open platform, so the owner's e-mail resolves
// to an open id there. Point the service at it with KIVO_LARK_CONSOLE_BASE_URL
// and KIVO_LARK_OPEN_BASE_URL.

#include <iostream>
#include <string>

#include "fakes/devconsole/dev_console_stand_in.h"

int main() {
  kivo::fakes::DevConsoleStandIn console;
  console.SetApps({{{"clientId", "cli_exist01"}, {"name", "已有应用"}}});
  console.SetReleased({"cli_exist01"});
  console.Server().SetHandler("POST /open-apis/contact/v3/users/batch_get_id", [](const kivo::fakes::RecordedRequest&) {
    return kivo::fakes::FakeReply(200, R"({"code":0,"msg":"ok","data":{"user_list":[{"email":"owner@example.com","user_id":"ou_owner"}]}})",
                                  {{"Content-Type", "application/json; charset=utf-8"}});
  });
  std::cout << console.BaseURL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
