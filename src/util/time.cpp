/*
 * Turns clock values into UTC text and reads RFC 3339 text back into a time point. Both formatters
 * split a time into calendar fields through to_utc_tm. The parser checks its fields in order from
 * left to right, then combines date, time of day, offset and fraction into one value.
 */
#include "util/time.h"

#include <fmt/format.h>

#include <vector>

namespace util {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// A broken-down UTC time computed with the proleptic Gregorian calendar of
// <chrono>, so no thread shares the C library's static buffer.
std::tm to_utc_tm(sys_seconds t) {
  // Rounds down, not toward zero, so times before 1970 also get a time of day from 0 to 24 hours:
  // -1 s is 23:59:59 of the day before.
  const sys_days day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_wday = static_cast<int>(std::chrono::weekday{day}.c_encoding());
  // Days since 1 January of the same year, so that day itself is 0.
  tm.tm_yday = static_cast<int>((day - sys_days{ymd.year() / std::chrono::January / 1}).count());
  tm.tm_isdst = 0;
  return tm;
}

}  // namespace

std::string format_utc(std::time_t t, const char* fmt) {
  if (fmt == nullptr || *fmt == '\0') return {};
  const std::tm tm = to_utc_tm(sys_seconds{seconds{t}});
  // strftime answers 0 both for "too small" and for an empty result, so grow
  // the buffer a few times and then accept the empty answer.
  std::vector<char> buf(64);
  // The sizes tried are 64, 256, 1024, 4096, 16384 and 65536; a text that doesn't fit the last one
  // also comes back empty.
  for (int attempt = 0; attempt < 6; ++attempt) {
    const size_t n = std::strftime(buf.data(), buf.size(), fmt, &tm);
    if (n > 0) return std::string(buf.data(), n);
    buf.resize(buf.size() * 4);
  }
  return {};
}

std::string utc_timestamp_now() {
  const auto now = std::chrono::system_clock::now();
  return format_utc(std::chrono::system_clock::to_time_t(now), "%Y-%m-%d %H:%M:%SZ");
}

std::string rfc3339_utc(std::chrono::system_clock::time_point tp) {
  // Rounding down keeps the fraction non-negative: half a second before 1970 is whole second -1
  // plus 500,000,000 ns.
  const auto whole = std::chrono::floor<seconds>(tp);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(tp - whole).count();
  const std::tm tm = to_utc_tm(sys_seconds{whole.time_since_epoch()});
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Tries milliseconds, then microseconds: 120,000,000 ns gives ".120" and 120,500,000 ns gives
    // ".120500".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace util

namespace util {
namespace {

// Reads exactly n digits; `out` is written only on success, and a range past the end is refused
// before any access.
bool digits_at(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_rfc3339(std::string_view s) {
  if (s.size() > 64) return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: the length test comes before s[4] is read, and a length of 20 also makes
  // s[19] readable below.
  if (!digits_at(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits_at(s, 5, 2, month) ||
      s[7] != '-' || !digits_at(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits_at(s, 11, 2, hour) || s[13] != ':' || !digits_at(s, 14, 2, minute) || s[16] != ':' ||
      !digits_at(s, 17, 2, second))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Second 60 is accepted and simply added, so it lands on the first second of the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  size_t at = 19;
  std::chrono::microseconds fraction{0};
  if (s[at] == '.') {
    ++at;
    size_t start = at;
    // The first digit is worth 100,000 microseconds. After six digits the scale is 0, so further
    // digits are still checked but add nothing.
    int64_t scale = 100'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      fraction += std::chrono::microseconds((s[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh = 0, om = 0;
    // The length is tested before s[at + 3] is read; digits_at guards its own ranges.
    if (!digits_at(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits_at(s, at + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_minutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the offset makes the whole text invalid.
  if (at != s.size()) return std::nullopt;
  // Local time minus its offset is UTC: 07:08:09+02:00 becomes 05:08:09.
  const std::chrono::sys_time<std::chrono::microseconds> t = sys_days(ymd) + std::chrono::hours(hour) +
                                                             std::chrono::minutes(minute) + seconds(second) -
                                                             std::chrono::minutes(offset_minutes);
  return t + fraction;
}

}  // namespace util
