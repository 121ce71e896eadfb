#pragma once
// The command line of a headless renderer.

#include <string>
#include <vector>

namespace kivo::app {

// The options in their fixed order, "--user-data-dir=" with the profile, then
// "--no-sandbox" only when running as root (Chrome refuses its sandbox there),
// and the page address last.
std::vector<std::string> HeadlessChromeArgs(const std::string& profile_dir, const std::string& page_url,
                                            bool as_root);

}  // namespace kivo::app
