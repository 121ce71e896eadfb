#pragma once
// Instants at the edges: RFC 3339 text (JSON) and the store's text form.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

TimePoint Now();  // system clock, nanosecond resolution

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped,
// and "Z": 2026-03-01T09:05:07.25Z. The zero TimePoint{} is "0001-01-01T00:00:00Z"
// (the zero instant of the records).
std::string FormatRFC3339(TimePoint t);
// Accepts "Z" or a numeric offset and any number (1..9) of fractional digits.
Result<TimePoint> ParseRFC3339(std::string_view text);

// The store's form: "2026-03-01 09:05:07.25 +0000 UTC" (fraction only when not zero).
std::string FormatStoreTime(TimePoint t);
Result<TimePoint> ParseStoreTime(std::string_view text);

// The zero instant of the records (year 1, January 1, 00:00:00 UTC).
TimePoint ZeroTime();
bool IsZeroTime(TimePoint t);

int64_t UnixNano(TimePoint t);
// Local "2026/03/01 09:05:07" for log lines.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace kivo
