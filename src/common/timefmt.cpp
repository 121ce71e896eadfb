/*
 * Converts nanosecond time points to and from two text forms, and formats local time for logs.
 * Formatting splits a time point into seconds and nanoseconds, then into days and calendar fields,
 * and prints those. Parsing reads the fields through a cursor, validates them, turns them back
 * into seconds, takes off the zone offset and checks the range. The zero time point is swapped for
 * year 1 on the way out and back again on the way in, so ToInstant and FromInstant must stay in
 * step.
 */
#include "common/timefmt.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace kivo {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// Seconds from 1970-01-01 to 0001-01-01, both UTC.
constexpr int64_t kZeroTimeUnixSeconds = -62'135'596'800;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm);
// valid far beyond what timegm accepts on every libc.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first: -1 gives -400 / 400 = era
  // -1, and yoe is 399, within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month in a year starting in March: March 2 / 5 = 0, April
  // 155 / 5 = 31, May 308 / 5 = 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. 1970-01-01 counts as year 1969: era 4, yoe 369, doy 306,
  // doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// Undoes DaysFromCivil: day 0 becomes 719468, which is era 4, doe 135080, yoe 369, doy 306, mp 10,
// and so 1970-01-01.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that 365 divides evenly into years. The last term keeps the era's
  // final day, 146096, in year 399: 145999 / 365 is 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A broken-down UTC instant: seconds since the Unix epoch plus nanoseconds.
struct Instant {
  int64_t unix_seconds;
  int64_t nanos;  // 0..999999999
};

Instant ToInstant(TimePoint t) {
  // The zero TimePoint stands for the records' zero instant, year 1.
  if (t == TimePoint{}) return {kZeroTimeUnixSeconds, 0};
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / kNanosPerSecond;
  int64_t f = ns % kNanosPerSecond;
  // The remainder takes the sign of ns, so a negative one borrows a second: -1 ns becomes second
  // -1 plus 999999999 ns.
  if (f < 0) {
    f += kNanosPerSecond;
    --s;
  }
  return {s, f};
}

Result<TimePoint> FromInstant(int64_t unix_seconds, int64_t nanos) {
  // This must precede the range check, because year 1 is further from 1970 than 64-bit nanoseconds
  // reach.
  if (unix_seconds == kZeroTimeUnixSeconds && nanos == 0) return ZeroTime();
  // One second is held back from the limit so that adding up to 999999999 ns cannot overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (unix_seconds > kMax || unix_seconds < -kMax) {
    return Error::New("time out of range");
  }
  return TimePoint(std::chrono::nanoseconds(unix_seconds * kNanosPerSecond + nanos));
}

struct Fields {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

Fields Split(TimePoint t) {
  Instant in = ToInstant(t);
  int64_t days = in.unix_seconds / kSecondsPerDay;
  int64_t rem = in.unix_seconds % kSecondsPerDay;
  // The same borrow for days: second -1 becomes day -1 with 86399 left, which is 23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  Civil c = CivilFromDays(days);
  return {c.year,
          c.month,
          c.day,
          static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem % 3600 / 60),
          static_cast<unsigned>(rem % 60),
          in.nanos};
}

// ".25" for 250000000 ns; empty for zero.
std::string NanosFraction(int64_t nanos) {
  // Handled first, since stripping the zeros of ".000000000" would leave a bare point.
  if (nanos == 0) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string FormatFields(const Fields& f, char date_time_sep) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u",
                static_cast<long long>(f.year), f.month, f.day, date_time_sep, f.hour, f.minute,
                f.second);
  return std::string(buf) + NanosFraction(f.nanos);
}

// A small cursor over the text being parsed.
struct Reader {
  std::string_view s;
  size_t pos = 0;

  // Reads exactly n digits; on failure neither pos nor out changes.
  bool Digits(size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
  bool Char(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool AtEnd() const { return pos == s.size(); }
  // At the end of the text this gives '\0', which equals neither sign, so callers need no length
  // check.
  char Peek() const { return pos < s.size() ? s[pos] : '\0'; }
};

// Date, separator, clock and optional fraction; fills fields and validates ranges.
bool ReadDateTime(Reader& r, char sep, bool allow_lower_t, Fields& f) {
  int64_t y, mo, d, h, mi, se;
  if (!r.Digits(4, y) || !r.Char('-') || !r.Digits(2, mo) || !r.Char('-') || !r.Digits(2, d)) {
    return false;
  }
  if (!r.Char(sep) && !(allow_lower_t && r.Char('t'))) return false;
  if (!r.Digits(2, h) || !r.Char(':') || !r.Digits(2, mi) || !r.Char(':') || !r.Digits(2, se)) {
    return false;
  }
  int64_t nanos = 0;
  if (r.Char('.')) {
    size_t n = 0;
    while (r.pos < r.s.size() && r.s[r.pos] >= '0' && r.s[r.pos] <= '9') {
      if (n < 9) nanos = nanos * 10 + (r.s[r.pos] - '0');
      ++n;
      ++r.pos;
    }
    // A point needs at least one digit after it, and more than nine are refused rather than
    // rounded.
    if (n == 0 || n > 9) return false;
    // Scales to nanoseconds: ".25" reads as 25 with n = 2, and seven more factors of ten give
    // 250000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  // The month is checked before DaysInMonth uses it as a table index. Second 60, a leap second, is
  // refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || se > 59) {
    return false;
  }
  f = {y,
       static_cast<unsigned>(mo),
       static_cast<unsigned>(d),
       static_cast<unsigned>(h),
       static_cast<unsigned>(mi),
       static_cast<unsigned>(se),
       nanos};
  return true;
}

Result<TimePoint> Combine(const Fields& f, int64_t offset_seconds) {
  int64_t days = DaysFromCivil(f.year, f.month, f.day);
  // The offset is subtracted because local time is UTC plus offset: 10:00 at +02:00 is 36000 -
  // 7200 = 28800, or 08:00 UTC.
  int64_t secs = days * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second - offset_seconds;
  return FromInstant(secs, f.nanos);
}

}  // namespace

TimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

TimePoint ZeroTime() { return TimePoint{}; }
bool IsZeroTime(TimePoint t) { return t == TimePoint{}; }

std::string FormatRFC3339(TimePoint t) { return FormatFields(Split(t), 'T') + "Z"; }

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto bad = [&] {
    return Error::New("invalid RFC 3339 time \"" + std::string(text) + "\"");
  };
  Reader r{text};
  Fields f;
  if (!ReadDateTime(r, 'T', true, f)) return bad();
  int64_t offset = 0;
  if (r.Char('Z') || r.Char('z')) {
  } else if (r.Peek() == '+' || r.Peek() == '-') {
    bool neg = r.Peek() == '-';
    ++r.pos;
    int64_t oh, om;
    if (!r.Digits(2, oh) || !r.Char(':') || !r.Digits(2, om) || oh > 23 || om > 59) return bad();
    // For "-05:30" this is -(18000 + 1800) = -19800, so Combine moves the instant later.
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return bad();
  }
  // Text left over after the zone makes the whole parse fail.
  if (!r.AtEnd()) return bad();
  return Combine(f, offset);
}

std::string FormatStoreTime(TimePoint t) { return FormatFields(Split(t), ' ') + " +0000 UTC"; }

Result<TimePoint> ParseStoreTime(std::string_view text) {
  auto bad = [&] { return Error::New("invalid stored time \"" + std::string(text) + "\""); };
  Reader r{text};
  Fields f;
  if (!ReadDateTime(r, ' ', false, f) || !r.Char(' ')) return bad();
  if (r.Peek() != '+' && r.Peek() != '-') return bad();
  bool neg = r.Peek() == '-';
  ++r.pos;
  int64_t oh, om;
  // Unlike RFC 3339, this form has no colon between the offset's hours and minutes.
  if (!r.Digits(2, oh) || !r.Digits(2, om) || oh > 23 || om > 59) return bad();
  int64_t offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  // The zone's abbreviation follows; its name adds nothing the offset does not say.
  if (!r.Char(' ') || r.AtEnd()) return bad();
  // Signs are allowed because an abbreviation may be numeric, such as "+03"; another space is
  // refused.
  while (!r.AtEnd()) {
    char c = r.s[r.pos++];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-';
    if (!ok) return bad();
  }
  return Combine(f, offset);
}

// The zero time gives 0 here, not the year 1 instant that the text forms show.
int64_t UnixNano(TimePoint t) { return t.time_since_epoch().count(); }

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the tm passed to it, so threads logging at once share no static buffer.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace kivo
