#pragma once
// Durations as log lines show them.

#include <chrono>
#include <string>

namespace kivo {

// The largest units first, down to the unit that keeps the precision:
// "0s", "850ns", "1.5µs", "500ms", "1.2s", "2m30s", "1h0m0s"; negative with "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kivo
