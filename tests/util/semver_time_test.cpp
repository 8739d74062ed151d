// Semantic versions (parse and precedence) and RFC 3339 date-times, as the
// release manifest is read with them.
#include <gtest/gtest.h>

#include "util/semver.h"
#include "util/time.h"

namespace {

TEST(SemVer, Parse) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The core needs exactly three numbers without leading zeros. A numeric pre-release part may not
  // start with zero either, but build metadata may: +build.007 passes and -01 does not. The row of
  // twenty nines exceeds 64 bits and must be refused, not wrapped.
  const Case cases[] = {
      {"0.3.21", true},
      {"1.2.3-rc.1+b5", true},
      {"1.0.0-alpha-1", true},
      {"1.0.0+build.007", true},
      {"10.20.30", true},
      {"", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-a..b", false},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.x", false},
      {"1.2.3-a_b", false},
      {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(util::parse_semver(c.text).has_value(), c.ok);
  }
}

TEST(SemVer, Precedence) {
  // Each is below the next (semver.org's example chain and a few more).
  const char* chain[] = {"0.3.20",      "0.3.21-alpha",  "0.3.21-alpha.1", "0.3.21-alpha.beta",
                         "0.3.21-beta", "0.3.21-beta.2", "0.3.21-beta.11", "0.3.21-rc.1",
                         "0.3.21",      "0.3.22",        "0.4.0",          "1.0.0"};
  // Compares neighbours in both directions. The chain covers the less obvious rules: a number
  // ranks below a word (alpha.1 before alpha.beta), numbers compare by value (beta.2 before
  // beta.11), and a pre-release ranks below its release.
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    SCOPED_TRACE(std::string(chain[i]) + " < " + chain[i + 1]);
    auto a = util::parse_semver(chain[i]), b = util::parse_semver(chain[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(util::compare_semver(*a, *b), std::strong_ordering::less);
    EXPECT_EQ(util::compare_semver(*b, *a), std::strong_ordering::greater);
  }
  // Build metadata plays no part.
  EXPECT_EQ(util::compare_semver(*util::parse_semver("1.0.0+a"), *util::parse_semver("1.0.0+b")),
            std::strong_ordering::equal);
}

TEST(Rfc3339, Parse) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    bool ok;
    // Read only for accepted texts; refused rows hold 0.
    long long unix_ms;
  };
  // The offset is subtracted: 09:08:09+02:00 is 07:08:09 UTC. Second 60 counts as the start of the
  // next minute, so the last moment of 9999 gives 253402300800 s, less 86340 s for +23:59, which
  // is 253402214460 s and 999 ms.
  const Case cases[] = {
      {"2024-05-06T07:08:09Z", true, 1714979289000},
      {"2024-05-06t07:08:09z", true, 1714979289000},
      {"2024-05-06T07:08:09.5Z", true, 1714979289500},
      {"2024-05-06T09:08:09+02:00", true, 1714979289000},
      {"2024-05-06T05:08:09-02:00", true, 1714979289000},
      {"2024-02-29T00:00:00Z", true, 1709164800000},
      {"2023-02-29T00:00:00Z", false, 0},
      {"9999-12-31T23:59:60.999999999+23:59", true, 253402214460999},
      {"0000-01-01T00:00:00Z", true, -62167219200000},
      {"2024-13-01T00:00:00Z", false, 0},
      {"2024-05-06T24:00:00Z", false, 0},
      {"2024-05-06T07:08:09", false, 0},
      {"2024-05-06 07:08:09Z", false, 0},
      {"2024-05-06T07:08:09.Z", false, 0},
      {"2024-05-06T07:08:09+0200", false, 0},
      {"2024-05-06", false, 0},
      {"not a date", false, 0},
      {"", false, 0},
      {"2024-05-06T07:08:09Z ", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = util::parse_rfc3339(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      // Years 0 and 9999 lie outside what 64-bit nanoseconds since 1970 can hold (about 1677 to
      // 2262), so the parser's time type must be coarser or wider than that.
      EXPECT_EQ(duration_cast<milliseconds>(t->time_since_epoch()).count(), c.unix_ms);
    }
  }
}

}  // namespace
