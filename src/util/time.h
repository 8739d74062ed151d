// UTC date and time as text: the log's timestamp, strftime-style formats and
// RFC 3339. Pure functions on the system clock, safe on any thread (no use of
// the C library's shared static std::tm).
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// The current UTC time as "%Y-%m-%d %H:%M:%SZ" (20 characters).
std::string utc_timestamp_now();

// `t` in UTC formatted with strftime's conversions (%Y, %m, %d, %H, %M, %S,
// %j, %a ...). Zone conversions (%z, %Z) have no meaning here and are not
// supported. An empty format gives an empty text.
std::string format_utc(std::time_t t, const char* fmt);

// `tp` as an RFC 3339 date-time in UTC with the offset written "+00:00"; the
// fraction of the second has 3, 6 or 9 digits (the fewest that are exact) and
// is left out, with its point, on a whole second:
// "2024-05-06T07:08:09.120+00:00", "2024-05-06T07:08:09+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point tp);

}  // namespace util

namespace util {

// Parses an RFC 3339 date-time ("2024-05-06T07:08:09.12Z",
// "2024-05-06t07:08:09+02:00"): the calendar checked (leap years, a leap
// second allowed), any fraction of the second, the offset "Z" or ±HH:MM.
// None for anything else, white space included. Microseconds hold every year
// the form can write (0000 to 9999); finer fractions are cut.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_rfc3339(std::string_view text);

}  // namespace util
