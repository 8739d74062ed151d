/*
 * Supplies the time that waiting code reads and sleeps on, from one replaceable process-wide
 * clock. It can follow the system, run at a multiple of real speed, or stand still until a caller
 * advances it. A sleep answers true once its due time has come and false when a stop request ended
 * it first. On top of that, Wakeup lets a sleeper be roused early: the waiter reads the epoch,
 * checks its own condition, then sleeps with that epoch, so that a notification in between is not
 * lost.
 */
#include "framework/clock.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "platform/thread.h"

namespace framework {
namespace {

using steady = std::chrono::steady_clock;

// Blocks until the real `deadline` (none: for ever) or a stop; true when the
// deadline came.
bool real_sleep_until(std::optional<steady::time_point> deadline, std::stop_token stop) {
  // Nothing ever notifies this local condition variable; only the stop token or the deadline ends
  // the wait.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  if (!deadline) {
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
  cv.wait_until(lock, stop, *deadline, [] { return false; });
  // The predicate is constantly false, so the wait's own result cannot tell a timeout from a stop.
  // The token decides, and a stop that coincides with the deadline counts as a stop.
  return !stop.stop_requested();
}

class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::time_point_cast<duration>(steady::now()); }
  bool sleep_until(time_point due, std::stop_token stop) const override {
    if (stop.stop_requested()) return false;
    if (due == never()) return real_sleep_until(std::nullopt, stop);
    return real_sleep_until(steady::time_point(due.time_since_epoch()), stop);
  }
  long long unix_seconds() const override {
    auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return s < 0 ? 0 : s;
  }
};

class ScaledClock final : public Clock {
 public:
  // A factor of zero or less falls back to real speed, which also keeps the division in
  // sleep_until valid.
  explicit ScaledClock(double factor)
      : factor_(factor > 0 ? factor : 1.0),
        start_(steady::now()),
        unix_start_ms_(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count()) {}

  time_point now() const override {
    auto real = steady::now() - start_;
    auto scaled = std::chrono::duration_cast<duration>(real * factor_);
    return std::chrono::time_point_cast<duration>(start_) + scaled;
  }
  bool sleep_until(time_point due, std::stop_token stop) const override {
    if (stop.stop_requested()) return false;
    if (due == never()) return real_sleep_until(std::nullopt, stop);
    const auto scaled_left = due - std::chrono::time_point_cast<duration>(start_);
    // Converts the scaled distance from the start back to real milliseconds: with factor 60, a due
    // time 60000 ms after the start is reached after 1000 real ms.
    const auto real_left = std::chrono::duration<double, std::milli>(scaled_left.count() / factor_);
    return real_sleep_until(start_ + std::chrono::duration_cast<steady::duration>(real_left), stop);
  }
  long long unix_seconds() const override {
    auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start_).count();
    long long ms = unix_start_ms_ + static_cast<long long>(static_cast<double>(real_ms) * factor_);
    return ms < 0 ? 0 : ms / 1000;
  }

 private:
  double factor_;
  steady::time_point start_;
  long long unix_start_ms_;
};

// Never destroyed: detached threads may ask for the clock while the process exits.
struct ClockSlot {
  std::mutex mutex;
  std::shared_ptr<Clock> clock;
};
ClockSlot& slot() {
  static ClockSlot* s = new ClockSlot();
  return *s;
}

}  // namespace

bool Clock::sleep_for(duration d, std::stop_token stop) const {
  // Checked before the duration, so a stopped caller gets false even for a zero sleep.
  if (stop.stop_requested()) return false;
  if (d.count() <= 0) return true;
  return sleep_until(now() + d, std::move(stop));
}

ManualClock::ManualClock(long long unix_start)
    : now_(std::chrono::time_point_cast<duration>(steady::now())), unix_start_(unix_start), start_(now_) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::sleep_until(time_point due, std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  // Due time is tested before the stop, so a sleep already due answers true even if a stop was
  // requested.
  if (now_ >= due) return true;
  if (stop.stop_requested()) return false;
  sleepers_.push_back({due, platform::current_thread_name()});
  // Wakes wait_for_sleepers, which shares this condition variable with the sleepers.
  changed_.notify_all();
  const bool came = changed_.wait(lock, stop, [&] { return now_ >= due; });
  sleepers_.erase(
      std::find_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.due == due; }));
  changed_.notify_all();
  return came;
}

long long ManualClock::unix_seconds() const {
  std::lock_guard lock(mutex_);
  return unix_start_ + std::chrono::duration_cast<std::chrono::seconds>(now_ - start_).count();
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(mutex_);
  if (d.count() > 0) now_ += d;
  changed_.notify_all();
}

// The caller must hold mutex_. A sleeper whose due time was reached stays listed until its thread
// runs again, so it is left out here: after an advance to 10, an entry due at 10 no longer counts.
size_t ManualClock::blocked_locked() const {
  return static_cast<size_t>(
      std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.due > now_; }));
}

size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return blocked_locked();
}

bool ManualClock::wait_for_sleepers(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return blocked_locked() >= n; });
}

Clock::time_point ManualClock::next_due() const {
  std::lock_guard lock(mutex_);
  time_point best = never();
  for (const auto& [t, thread] : sleepers_)
    if (t > now_ && t < best) best = t;
  return best;
}

size_t ManualClock::sleepers_due_in(duration d, std::string_view thread) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) {
    return s.due == now_ + d && s.thread == thread;
  }));
}

std::shared_ptr<ManualClock> manual_clock(long long unix_start) {
  return std::make_shared<ManualClock>(unix_start);
}

std::shared_ptr<Clock> real_clock() {
  return std::make_shared<RealClock>();
}

std::shared_ptr<Clock> scaled_clock(double factor) {
  return std::make_shared<ScaledClock>(factor);
}

std::shared_ptr<Clock> clock() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // Created on first use, and again after set_clock was given null.
  if (!s.clock) s.clock = real_clock();
  return s.clock;
}

void set_clock(std::shared_ptr<Clock> c) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.clock = std::move(c);
}

uint64_t Wakeup::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void Wakeup::notify() {
  std::lock_guard lock(mutex_);
  ++epoch_;
  // Done under the mutex: a waiter must take it to remove its stop source, so no pointer here can
  // dangle.
  for (auto* w : waiters_) w->request_stop();
}

Wakeup::Woke Wakeup::sleep_until(const Clock& clock, Clock::time_point due, uint64_t seen,
                                 std::stop_token stop) {
  std::stop_source local;
  {
    std::lock_guard lock(mutex_);
    // If epoch() gave 4 and notify() has since made it 5, this returns at once instead of sleeping
    // through the notification.
    if (epoch_ != seen) return Woke::notified;
    if (stop.stop_requested()) return Woke::stopped;
    waiters_.push_back(&local);
  }
  bool came = false;
  {
    std::stop_callback forward(stop, [&local] { local.request_stop(); });
    came = clock.sleep_until(due, local.get_token());
  }
  {
    std::lock_guard lock(mutex_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &local));
  }
  // The caller's stop outranks both other outcomes; without one, a sleep cut short can only come
  // from notify().
  if (stop.stop_requested()) return Woke::stopped;
  return came ? Woke::due : Woke::notified;
}

}  // namespace framework
