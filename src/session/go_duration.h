#pragma once
// Durations in log lines the way the original service printed them:
// "500ms", "1.2s", "2m30s", "1h0m0s".

#include <chrono>
#include <string>

namespace kivo::session {

std::string FormatGoDuration(std::chrono::nanoseconds d);

}  // namespace kivo::session
