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
  const auto whole = std::chrono::floor<seconds>(tp);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(tp - whole).count();
  const std::tm tm = to_utc_tm(sys_seconds{whole.time_since_epoch()});
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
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
