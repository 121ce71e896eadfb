#pragma once
// Errors from the operating system, worded as the service words them elsewhere:
// "operation: reason", the reason in lower case ("read /dev/ptmx: input/output error").

#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo::session {

// The reason an errno value stands for, e.g. "no such process".
std::string ErrnoText(int err);
// An error for errno value err; without an operation the reason stands alone.
Error SysError(std::string_view op, int err);

}  // namespace kivo::session
