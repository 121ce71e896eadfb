/*
 * Builds a renderer's browser arguments, fixing the page at 1440 by 1000, scale 1, without
 * scrollbars.
 */
#include "app/headless_chrome_args.h"

namespace kivo::app {

std::vector<std::string> HeadlessChromeArgs(const std::string& profile_dir, const std::string& page_url,
                                            bool as_root) {
  // --disable-dev-shm-usage keeps shared memory out of /dev/shm, which is often small in
  // containers.
  std::vector<std::string> args = {
      "--headless=new",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-dev-shm-usage",
      "--window-size=1440,1000",
      "--force-device-scale-factor=1",
      "--hide-scrollbars",
      "--user-data-dir=" + profile_dir,
  };
  if (as_root) args.push_back("--no-sandbox");
  args.push_back(page_url);
  return args;
}

}  // namespace kivo::app
