// UTC formatting: strftime conversions computed without the C library's
// shared buffer, the log timestamp and RFC 3339 with its fraction rule.
#include "util/time.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

TEST(UtcTime, FormatsWithStrftimeConversions) {
  struct Case {
    std::time_t t;
    const char* fmt;
    std::string expected;
  };
  // Time -1 must fall in the last second of 1969. Day 060 is 31 days of January plus 29. The empty
  // format matters because strftime returns 0 both for an empty result and for a buffer that is
  // too small.
  const std::vector<Case> cases = {
      {0, "%Y-%m-%d %H:%M:%SZ", "1970-01-01 00:00:00Z"},
      {1'700'000'000, "%Y-%m-%d %H:%M:%SZ", "2023-11-14 22:13:20Z"},
      {-1, "%Y-%m-%d %H:%M:%SZ", "1969-12-31 23:59:59Z"},
      {951'782'400, "%j %a %A %b %d", "060 Tue Tuesday Feb 29"},  // leap day 2000
      {1'704'067'199, "%Y%m%d-%H%M%S", "20231231-235959"},
      {0, "", ""},
      {0, "100%%", "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::format_utc(c.t, c.fmt), c.expected) << c.t << " " << c.fmt;

  // 400 characters of format grow to 800 of output, so neither a small fixed buffer nor one sized
  // by the format would do.
  std::string long_fmt, long_expected;
  for (int i = 0; i < 200; ++i) {
    long_fmt += "%Y";
    long_expected += "1970";
  }
  EXPECT_EQ(util::format_utc(0, long_fmt.c_str()), long_expected);
}

TEST(UtcTime, NowIsTheLogTimestamp) {
  const std::string now = util::utc_timestamp_now();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}Z)"))) << now;
  const std::time_t t = system_clock::to_time_t(system_clock::now());
  // Within a second or two of the clock read around it.
  const std::string before = util::format_utc(t - 2, "%Y-%m-%d %H:%M:%SZ");
  const std::string after = util::format_utc(t + 2, "%Y-%m-%d %H:%M:%SZ");
  // Comparing the texts compares the times, since the fields have fixed width and run from year to
  // second.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(UtcTime, Rfc3339UsesTheFewestExactFractionDigits) {
  const system_clock::time_point base{std::chrono::seconds{1'700'000'000}};
  struct Case {
    nanoseconds offset;
    std::string expected;
  };
  // Fractions come in groups of three digits: 120 ms prints as .120, not .12, and 5 µs needs six
  // digits. A whole second prints no fraction.
  const std::vector<Case> cases = {
      {nanoseconds{0}, "2023-11-14T22:13:20+00:00"},
      {nanoseconds{120'000'000}, "2023-11-14T22:13:20.120+00:00"},
      {nanoseconds{123'456'000}, "2023-11-14T22:13:20.123456+00:00"},
      {nanoseconds{5'000}, "2023-11-14T22:13:20.000005+00:00"},
      {nanoseconds{1}, "2023-11-14T22:13:20.000000001+00:00"},
      {nanoseconds{999'999'999}, "2023-11-14T22:13:20.999999999+00:00"},
  };
  for (const auto& c : cases) {
    // The cast goes to the system clock's own tick; the rows that end in single nanoseconds need a
    // clock that fine.
    EXPECT_EQ(util::rfc3339_utc(base + std::chrono::duration_cast<system_clock::duration>(c.offset)),
              c.expected);
  }
  // One nanosecond before 1970 belongs to the second before it, with a fraction of 999999999.
  // Rounding towards zero would give second 0 and a negative fraction.
  EXPECT_EQ(util::rfc3339_utc(system_clock::time_point{} - nanoseconds{1}),
            "1969-12-31T23:59:59.999999999+00:00");
}

}  // namespace
