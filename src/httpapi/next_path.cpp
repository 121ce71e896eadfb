/*
 * Reduces a requested return path to one that stays on this origin, or to kDefaultNextPath, and
 * builds the sign-in URL that carries it.
 */
#include "httpapi/next_path.h"

#include "common/percent_encoding.h"
#include "common/strings.h"

namespace kivo::httpapi {
namespace {

// ASCII controls, space and DEL, and the C1 controls U+0080..U+009F as UTF-8.
bool HoldsControlOrSpace(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return true;
    // U+0085 arrives as C2 85: C2 alone proves nothing, so the byte after it decides.
    if (c == 0xc2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

std::string SafeSettingsNextPath(std::string_view next) {
  std::string path = TrimUnicodeSpace(next);
  if (path.empty() || path[0] != '/') return std::string(kDefaultNextPath);
  // Browsers read "//host" as an address on another host, and treat a backslash there like a
  // slash.
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return std::string(kDefaultNextPath);
  if (HoldsControlOrSpace(path)) return std::string(kDefaultNextPath);
  return path;
}

std::string SettingsAuthPageURL(std::string_view page, std::string_view next) {
  return std::string(page) + "?next=" + QueryEscape(SafeSettingsNextPath(next));
}

}  // namespace kivo::httpapi
