#include "framework/clock.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace framework {
namespace {

using steady = std::chrono::steady_clock;

class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::time_point_cast<duration>(steady::now()); }
  void sleep_for(duration d) const override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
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
  void sleep_for(duration d) const override {
    if (d.count() <= 0) return;
    auto real = std::chrono::duration<double, std::milli>(d.count() / factor_);
    std::this_thread::sleep_for(real);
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

std::shared_ptr<Clock> real_clock() {
  return std::make_shared<RealClock>();
}

std::shared_ptr<Clock> scaled_clock(double factor) {
  return std::make_shared<ScaledClock>(factor);
}

std::shared_ptr<Clock> clock() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.clock) s.clock = real_clock();
  return s.clock;
}

void set_clock(std::shared_ptr<Clock> c) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.clock = std::move(c);
}

}  // namespace framework
