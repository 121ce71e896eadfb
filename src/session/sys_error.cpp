#include "session/sys_error.h"

#include <string.h>

#include <cctype>

namespace kivo::session {

std::string ErrnoText(int err) {
  // strerrordesc_np neither allocates nor shares a buffer, unlike strerror.
  const char* d = strerrordesc_np(err);
  std::string text = d ? d : "errno " + std::to_string(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view op, int err) {
  if (op.empty()) return Error::New(ErrnoText(err));
  return Error::New(std::string(op) + ": " + ErrnoText(err));
}

}  // namespace kivo::session
