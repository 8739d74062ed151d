// The runtime's one clock. Every timer of the launcher (4 s, 12 s, 30 s, 60 s,
// 120 s, 1800 s ...) sleeps on it, so tests can run those timers scaled, or on
// a manual clock that only moves when the test advances it.
// Thread-safe: any thread may call now() and the sleeps at any time. Every
// sleep that takes a stop token ends early when a stop is requested.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace framework {

class Clock {
 public:
  using duration = std::chrono::milliseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

  // A due time that never comes: sleeps until a stop or a wake-up.
  static constexpr time_point never() { return time_point::max(); }

  virtual ~Clock() = default;
  // Monotonic time as the launcher sees it.
  virtual time_point now() const = 0;
  // Blocks until this clock reaches `due` (true) or `stop` is requested
  // (false, at once when it already was).
  virtual bool sleep_until(time_point due, std::stop_token stop) const = 0;
  // Wall-clock Unix time in whole seconds as this clock sees it (0 before 1970).
  virtual long long unix_seconds() const = 0;

  bool sleep_for(duration d, std::stop_token stop) const;
  // Without a stop token: for threads that only end with the process.
  void sleep_for(duration d) const { (void)sleep_for(d, std::stop_token()); }
};

// The real clock: steady time and the system's wall clock.
std::shared_ptr<Clock> real_clock();

// A clock that runs `factor` times faster than real time (tests). now() starts
// at the real steady time of creation; unix_seconds() runs scaled from the
// real Unix time of creation.
std::shared_ptr<Clock> scaled_clock(double factor);

// A clock for tests that stands still until advanced: a sleep blocks until
// advance() carries now() to its due time. now() starts at the real steady
// time of creation, unix_seconds() at `unix_start`.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(long long unix_start);
  time_point now() const override;
  bool sleep_until(time_point due, std::stop_token stop) const override;
  long long unix_seconds() const override;

  // Moves the time on by `d` and wakes every sleeper whose due time has come.
  void advance(duration d);
  // Sleepers whose due time has not come yet (a woken sleeper stops counting
  // at once, before its thread runs again).
  size_t sleepers() const;
  // Waits, up to `timeout` of real time, until at least `n` threads sleep on
  // this clock. A test calls it after each step so that the threads it drives
  // have done all they do before the next advance.
  bool wait_for_sleepers(size_t n, std::chrono::milliseconds timeout) const;
  // The earliest due time among the sleepers; never() when none sleeps.
  time_point next_due() const;
  // The sleepers on threads named `thread` that are due exactly `d` from now:
  // tells one timer from the other threads that sleep on the clock.
  size_t sleepers_due_in(duration d, std::string_view thread) const;

 private:
  size_t blocked_locked() const;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  time_point now_;
  long long unix_start_;
  time_point start_;
  struct Sleeper {
    time_point due;
    std::string thread;
  };
  mutable std::vector<Sleeper> sleepers_;  // one per blocked sleeper
};

std::shared_ptr<ManualClock> manual_clock(long long unix_start = 1'700'000'000);

// The process's clock: real unless a test installed another with set_clock().
std::shared_ptr<Clock> clock();
void set_clock(std::shared_ptr<Clock> c);

// Wakes a thread that sleeps on a clock when something it waits for changes
// (a setting switched, a request stored). A waiter reads epoch() before it
// checks its conditions and passes it to sleep_until, so a notify() that comes
// between the check and the sleep is never lost.
class Wakeup {
 public:
  enum class Woke { due, notified, stopped };

  uint64_t epoch() const;
  void notify();
  // Sleeps on `clock` until `due`, a notify() after `seen` (at once when one
  // already came), or a stop.
  Woke sleep_until(const Clock& clock, Clock::time_point due, uint64_t seen, std::stop_token stop);

 private:
  mutable std::mutex mutex_;
  uint64_t epoch_ = 0;
  std::vector<std::stop_source*> waiters_;
};

}  // namespace framework
