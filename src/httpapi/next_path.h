#pragma once
// Where the sign-in pages send the browser afterwards. Only a path on this
// origin is followed, so a crafted link cannot bounce a signed-in owner to
// another site.

#include <string>
#include <string_view>

namespace kivo::httpapi {

inline constexpr std::string_view kDefaultNextPath = "/?settings=1";

// The trimmed text when it starts with "/", its second character is neither "/"
// nor "\", and it holds no control character or space; otherwise "/?settings=1".
std::string SafeSettingsNextPath(std::string_view next);
// page + "?next=" + the safe next path, query-escaped.
std::string SettingsAuthPageURL(std::string_view page, std::string_view next);

}  // namespace kivo::httpapi
