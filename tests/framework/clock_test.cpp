// The clocks' sleeps: the manual clock wakes exactly the sleepers whose due
// time an advance reaches, every sleep ends on a stop, and a wake-up is never
// lost between a waiter's check and its sleep.
#include "framework/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using framework::Clock;
using Woke = framework::Wakeup::Woke;

TEST(ManualClock, AdvanceWakesExactlyTheDueSleepers) {
  auto clock = framework::manual_clock(1000);
  const auto t0 = clock->now();
  std::atomic<int> woke_at_3{0}, woke_at_5{0};
  std::jthread a([&] {
    EXPECT_TRUE(clock->sleep_until(t0 + 3s, {}));
    woke_at_3 = 1;
  });
  std::jthread b([&] {
    EXPECT_TRUE(clock->sleep_for(5s, {}));
    woke_at_5 = 1;
  });
  ASSERT_TRUE(clock->wait_for_sleepers(2, 10s));
  EXPECT_EQ(clock->next_due(), t0 + 3s);
  clock->advance(2999ms);
  EXPECT_EQ(clock->sleepers(), 2u);
  clock->advance(1ms);
  EXPECT_EQ(clock->sleepers(), 1u);  // counted out at once
  a.join();
  EXPECT_EQ(woke_at_3.load(), 1);
  EXPECT_EQ(woke_at_5.load(), 0);
  EXPECT_EQ(clock->unix_seconds(), 1003);
  clock->advance(10s);  // one step past several due times wakes them all
  b.join();
  EXPECT_EQ(woke_at_5.load(), 1);
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_EQ(clock->next_due(), Clock::never());
  // A due time already reached does not block.
  EXPECT_TRUE(clock->sleep_until(t0, {}));
  EXPECT_TRUE(clock->sleep_for(0ms, {}));
}

TEST(Clocks, EverySleepEndsOnStop) {
  const std::shared_ptr<Clock> clocks[] = {framework::real_clock(), framework::scaled_clock(10),
                                           framework::manual_clock()};
  for (const auto& clock : clocks) {
    for (bool forever : {false, true}) {
      SCOPED_TRACE(forever ? "never" : "one hour");
      std::stop_source stop;
      std::atomic<bool> answer{true};
      const auto due = forever ? Clock::never() : clock->now() + 1h;
      const auto started = std::chrono::steady_clock::now();
      std::jthread t([&] { answer = clock->sleep_until(due, stop.get_token()); });
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
      t.join();
      EXPECT_FALSE(answer.load());
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      // Already stopped: no sleep at all.
      EXPECT_FALSE(clock->sleep_for(1h, stop.get_token()));
    }
  }
}

TEST(Clocks, RealAndScaledSleepsReachTheirDueTime) {
  for (const auto& clock : {framework::real_clock(), framework::scaled_clock(100)}) {
    const auto due = clock->now() + 200ms;
    EXPECT_TRUE(clock->sleep_until(due, {}));
    EXPECT_GE(clock->now(), due);
  }
}

TEST(Wakeup, NotifyWakesAndIsNeverLost) {
  auto clock = framework::manual_clock();
  framework::Wakeup wake;

  // A notify after the waiter read the epoch ends its sleep at once.
  const uint64_t seen = wake.epoch();
  wake.notify();
  EXPECT_EQ(wake.sleep_until(*clock, Clock::never(), seen, {}), Woke::notified);

  // A sleeping waiter: notify, due time and stop each end the sleep.
  std::atomic<int> result{-1};
  {
    std::jthread t(
        [&] { result = static_cast<int>(wake.sleep_until(*clock, Clock::never(), wake.epoch(), {})); });
    ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
    wake.notify();
  }
  EXPECT_EQ(result.load(), static_cast<int>(Woke::notified));
  {
    std::jthread t(
        [&] { result = static_cast<int>(wake.sleep_until(*clock, clock->now() + 5s, wake.epoch(), {})); });
    ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
    clock->advance(5s);
  }
  EXPECT_EQ(result.load(), static_cast<int>(Woke::due));
  {
    std::stop_source stop;
    std::jthread t([&] {
      result = static_cast<int>(wake.sleep_until(*clock, Clock::never(), wake.epoch(), stop.get_token()));
    });
    ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
    stop.request_stop();
  }
  EXPECT_EQ(result.load(), static_cast<int>(Woke::stopped));
  EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
