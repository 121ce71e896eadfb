/*
 * Builds paths as text: non-empty results go through PathClean, and the system is asked only for
 * the current directory, when AbsPath gets a relative path.
 */
#include "session/file_paths.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

#include "common/lexical_path.h"

namespace kivo::session {

std::string AbsPath(std::string_view p) {
  if (!p.empty() && p[0] == '/') return PathClean(p);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return "";
  return PathClean(std::string(buf) + "/" + std::string(p));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : PathClean(b);
  if (b.empty()) return PathClean(a);
  return PathClean(std::string(a) + "/" + std::string(b));
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  // With a and b both empty the inner call gives "", so c is cleaned alone.
  return JoinPath(JoinPath(a, b), c);
}

}  // namespace kivo::session
