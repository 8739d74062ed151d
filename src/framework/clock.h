// The runtime's one clock. Every timer of the launcher (4 s, 12 s, 30 s, 60 s,
// 120 s, 1800 s ...) sleeps on it, so tests can run those timers scaled.
// Thread-safe: any thread may call now() and sleep_for() at any time.
#pragma once

#include <chrono>
#include <memory>

namespace framework {

class Clock {
 public:
  using duration = std::chrono::milliseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

  virtual ~Clock() = default;
  // Monotonic time as the launcher sees it.
  virtual time_point now() const = 0;
  // Blocks the calling thread for `d` of this clock's time.
  virtual void sleep_for(duration d) const = 0;
  // Wall-clock Unix time in whole seconds as this clock sees it (0 before 1970).
  virtual long long unix_seconds() const = 0;
};

// The real clock: steady time and the system's wall clock.
std::shared_ptr<Clock> real_clock();

// A clock that runs `factor` times faster than real time (tests). now() starts
// at the real steady time of creation; unix_seconds() runs scaled from the
// real Unix time of creation.
std::shared_ptr<Clock> scaled_clock(double factor);

// The process's clock: real unless a test installed another with set_clock().
std::shared_ptr<Clock> clock();
void set_clock(std::shared_ptr<Clock> c);

}  // namespace framework
