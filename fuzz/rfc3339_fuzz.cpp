// RFC 3339 date-times. Properties: a time that reads writes back (in UTC,
// "+00:00") to a text that reads as the same instant, and that text writes
// back to itself (for the times the writer can hold).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto t = util::parse_rfc3339(text);
  if (!t) return 0;
  // The writer takes the system clock's nanoseconds, which span 1678 to 2262;
  // the reader's microseconds span every year the form can write.
  using namespace std::chrono;
  constexpr auto kLimit = duration_cast<microseconds>(system_clock::duration::max()) - hours(24);
  if (t->time_since_epoch() > kLimit || t->time_since_epoch() < -kLimit) return 0;
  const auto point = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
  const std::string written = util::rfc3339_utc(point);
  const auto again = util::parse_rfc3339(written);
  if (!again || *again != *t) __builtin_trap();
  if (util::rfc3339_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*again)) != written)
    __builtin_trap();
  return 0;
}
