#pragma once
// An HTTP status as a status line shows it: "503 Service Unavailable"; the
// number alone for a status without a standard reason.

#include <string>

namespace kivo {

std::string HttpStatusText(int status);

}  // namespace kivo
