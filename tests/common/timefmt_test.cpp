/*
 * Checks the conversion between time points and their texts: RFC 3339, the form for stored times
 * and the local log stamp. For the first two, fixed instants are formatted and the expected text
 * is parsed back, so both directions are tied to literals and not just to each other. Further
 * tests cover the zero time, zone offsets, refused input and the text order of stored stamps. The
 * log test changes TZ for the whole process and restores it before it ends.
 */
#include "common/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kivo {
namespace {

// The nanoseconds count forward even before 1970: seconds -1 with nanos 500'000'000 gives
// -500'000'000 ns, which is 23:59:59.5 on the last day of 1969.
TimePoint FromUnix(int64_t seconds, int64_t nanos = 0) {
  return TimePoint(std::chrono::nanoseconds(seconds * 1'000'000'000 + nanos));
}

// One instant with both of its texts. Trailing zeros of the fraction are dropped, so 250'000'000
// ns reads .25, and a whole second has no point at all.
struct FormatCase {
  int64_t seconds;
  int64_t nanos;
  const char* rfc3339;
  const char* store;
};

// Instants checked against `date -u -d @N`.
const FormatCase kFormatCases[] = {
    {1772355907, 250'000'000, "2026-03-01T09:05:07.25Z", "2026-03-01 09:05:07.25 +0000 UTC"},
    {1772355907, 0, "2026-03-01T09:05:07Z", "2026-03-01 09:05:07 +0000 UTC"},
    {946684800, 1, "2000-01-01T00:00:00.000000001Z", "2000-01-01 00:00:00.000000001 +0000 UTC"},
    {1234567890, 123'456'789, "2009-02-13T23:31:30.123456789Z",
     "2009-02-13 23:31:30.123456789 +0000 UTC"},
    {1709208000, 100'000, "2024-02-29T12:00:00.0001Z", "2024-02-29 12:00:00.0001 +0000 UTC"},
    {4102444799, 0, "2099-12-31T23:59:59Z", "2099-12-31 23:59:59 +0000 UTC"},
    {-1, 500'000'000, "1969-12-31T23:59:59.5Z", "1969-12-31 23:59:59.5 +0000 UTC"},
};

TEST(TimeFormatTest, FormatsAndParsesBothForms) {
  for (const auto& c : kFormatCases) {
    SCOPED_TRACE(c.rfc3339);
    TimePoint t = FromUnix(c.seconds, c.nanos);
    EXPECT_EQ(FormatRFC3339(t), c.rfc3339);
    EXPECT_EQ(FormatStoreTime(t), c.store);
    auto back = ParseRFC3339(c.rfc3339);
    // ASSERT leaves the test here on failure, so the result is not dereferenced below without a
    // value.
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, t);
    auto stored = ParseStoreTime(c.store);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(*stored, t);
  }
}

// Year one is far outside what 64-bit nanoseconds around 1970 can hold, so both formatters and
// both parsers have to treat the zero time as a special value.
TEST(TimeFormatTest, ZeroTimeIsYearOne) {
  EXPECT_TRUE(IsZeroTime(ZeroTime()));
  EXPECT_TRUE(IsZeroTime(TimePoint{}));
  EXPECT_EQ(FormatRFC3339(ZeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatStoreTime(ZeroTime()), "0001-01-01 00:00:00 +0000 UTC");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(IsZeroTime(*parsed));
  auto stored = ParseStoreTime("0001-01-01 00:00:00 +0000 UTC");
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(IsZeroTime(*stored));
  EXPECT_FALSE(IsZeroTime(FromUnix(1)));
}

TEST(TimeFormatTest, ParsesOffsetsAndFractionLengths) {
  const TimePoint base = FromUnix(1772355907);  // 2026-03-01T09:05:07Z
  struct Case {
    const char* text;
    TimePoint want;
  } cases[] = {
      {"2026-03-01T17:05:07+08:00", base},
      {"2026-03-01T04:35:07-04:30", base},
      {"2026-03-01T09:05:07+00:00", base},
      {"2026-03-01t09:05:07z", base},
      {"2026-03-01T09:05:07.5Z", base + std::chrono::milliseconds(500)},
      {"2026-03-01T09:05:07.05Z", base + std::chrono::milliseconds(50)},
      {"2026-03-01T09:05:07.123456789Z", base + std::chrono::nanoseconds(123456789)},
      {"2026-03-01T09:05:07.100000000Z", base + std::chrono::milliseconds(100)},
      {"2026-03-02T01:05:07.25+16:00", base + std::chrono::milliseconds(250)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Stored text need not be in UTC: +0800 takes 17:05:07.5 back to 09:05:07.5.
  auto stored = ParseStoreTime("2026-03-01 17:05:07.5 +0800 CST");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, base + std::chrono::milliseconds(500));
}

TEST(TimeFormatTest, RejectsMalformedText) {
  const char* bad_rfc[] = {
      "",
      "2026-03-01",
      "2026-03-01T09:05:07",           // no zone
      "2026-03-01 09:05:07Z",          // space instead of T
      "2026-03-01T09:05:07.Z",         // empty fraction
      "2026-03-01T09:05:07.1234567890Z",  // ten digits
      "2026-13-01T09:05:07Z",
      "2026-02-29T09:05:07Z",          // not a leap year
      "2026-03-01T24:00:00Z",
      "2026-03-01T09:60:00Z",
      "2026-03-01T09:05:07+0800",
      "2026-03-01T09:05:07Zjunk",
      "26-03-01T09:05:07Z",
      // Outside what nanoseconds since 1970 in 64 bits can hold (1678..2262).
      "1500-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
  };
  for (const char* t : bad_rfc) {
    SCOPED_TRACE(t);
    auto r = ParseRFC3339(t);
    ASSERT_FALSE(r.ok());
    // Only the word "time" in the message is fixed; the rest of the wording may change.
    EXPECT_NE(r.error().message().find("time"), std::string::npos);
  }
  const char* bad_store[] = {
      "2026-03-01T09:05:07Z",
      "2026-03-01 09:05:07",
      "2026-03-01 09:05:07 +0000",
      "2026-03-01 09:05:07 +00:00 UTC",
      "2026-03-01 09:05:07 UTC",
  };
  for (const char* t : bad_store) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(ParseStoreTime(t).ok());
  }
}

TEST(TimeFormatTest, StoreTextSortsChronologically) {
  // Text order of stored stamps is their time order, fractions included.
  TimePoint a = FromUnix(1772355907, 0);
  TimePoint b = FromUnix(1772355907, 5);
  TimePoint c = FromUnix(1772355907, 250'000'000);
  TimePoint d = FromUnix(1772355908, 0);
  // A space sorts before a point, so the whole second comes before .000000005, which comes before
  // .25 because 0 is less than 2. Dropping trailing zeros therefore does not disturb the order.
  EXPECT_LT(FormatStoreTime(a), FormatStoreTime(b));
  EXPECT_LT(FormatStoreTime(b), FormatStoreTime(c));
  EXPECT_LT(FormatStoreTime(c), FormatStoreTime(d));
}

TEST(TimeFormatTest, NowRoundTripsAndUnixNano) {
  TimePoint now = Now();
  // This holds only if the text keeps every nonzero digit of the clock's nanoseconds.
  auto back = ParseRFC3339(FormatRFC3339(now));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, now);
  EXPECT_EQ(UnixNano(FromUnix(2, 3)), 2'000'000'003);
}

TEST(TimeFormatTest, LogTimeIsLocal) {
  const char* old = std::getenv("TZ");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // POSIX counts the offset westward, so CST-8 is eight hours ahead of UTC and 09:05:07 becomes
  // 17:05:07.
  setenv("TZ", "CST-8", 1);  // POSIX form: needs no zone files
  tzset();
  auto t = std::chrono::system_clock::from_time_t(1772355907);  // 09:05:07 UTC
  // The extra 900 ms must be cut off, not rounded up to 17:05:08.
  std::string got = FormatLogTime(t + std::chrono::milliseconds(900));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library read the restored TZ, or later tests would still run in CST-8.
  tzset();
  EXPECT_EQ(got, "2026/03/01 17:05:07");
}

}  // namespace
}  // namespace kivo
