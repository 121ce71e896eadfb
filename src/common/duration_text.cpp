/*
 * Turns a nanosecond count into short text with integer arithmetic alone, so no digit is lost to
 * rounding. FormatDuration picks the units by size and FractionDigits places the decimal point.
 */
#include "common/duration_text.h"

#include <cstdint>

namespace kivo {

namespace {

// v with its last prec decimal digits written as a fraction, trailing zeros
// (and a bare point) dropped.
std::string FractionDigits(uint64_t v, int prec) {
  std::string digits;
  bool printed = false;
  // Digits come off the low end: 1500 with prec 3 drops 0 and 0, keeps 5, leaves v at 1 and gives
  // "1.5".
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    printed = printed || digit != 0;
    if (printed) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (printed) out += "." + digits;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so one is added before and given back after, in
  // unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = FractionDigits(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = FractionDigits(u, 6) + "ms";
  } else {
    // 3661.5 s splits into 61 minutes and 1.5 s, giving "1h1m1.5s".
    const uint64_t secNs = u % 60000000000ULL;
    uint64_t minutes = u / 60000000000ULL;
    out = FractionDigits(secNs, 9) + "s";
    if (minutes > 0) {
      const uint64_t hours = minutes / 60;
      minutes %= 60;
      out = std::to_string(minutes) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace kivo
