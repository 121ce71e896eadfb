/*
 * Splits Unix seconds into a calendar day and a time of day with chrono's UTC types, then prints
 * them with fixed English names.
 */
#include "httpapi/http_date.h"

#include <chrono>

#include <fmt/format.h>

namespace kivo::httpapi {

// Written by hand rather than with strftime, whose day and month names follow
// the process locale.
std::string FormatHTTPDate(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  sys_seconds t{seconds{unix_seconds}};
  // floor rounds towards the past, so the time of day is never negative: -1 becomes 31 Dec 1969,
  // 23:59:59.
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  weekday wd{day};
  hh_mm_ss<seconds> hms{t - day};
  // c_encoding counts from Sunday as 0, matching kDays, while months count from 1 and need the
  // subtraction.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace kivo::httpapi
