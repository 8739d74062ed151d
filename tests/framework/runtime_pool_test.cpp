// The runtime: its pools grow (jobs posted together each get a worker, also
// when an idle worker is left from earlier work), its blocking entry point
// runs an operation through it, and its ticket mutex keeps arrival order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/runtime.h"

namespace {

using namespace std::chrono_literals;

// Jobs that only finish when all of them run at the same time.
bool run_together(framework::Runtime& rt, int n, bool blocking) {
  auto started = std::make_shared<std::atomic<int>>(0);
  auto job = [started, n] {
    started->fetch_add(1);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (started->load() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return started->load() >= n;
  };
  std::vector<std::future<bool>> done;
  for (int i = 0; i < n; ++i) {
    if (blocking) {
      done.push_back(rt.spawn_blocking(job));
    } else {
      auto p = std::make_shared<std::promise<bool>>();
      done.push_back(p->get_future());
      rt.spawn([p, job] { p->set_value(job()); });
    }
  }
  bool all = true;
  for (auto& f : done) all = f.wait_for(10s) == std::future_status::ready && f.get() && all;
  return all;
}

TEST(RuntimePool, JobsPostedTogetherRunSideBySide) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking pool" : "task pool");
    for (int round = 0; round < 10; ++round) {
      // Exactly one idle worker, then several jobs at once.
      framework::Runtime rt;
      ASSERT_TRUE(run_together(rt, 1, blocking));
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(run_together(rt, 3, blocking)) << "round " << round;
    }
  }
}

}  // namespace

namespace {

TEST(BlockOn, RunsTheOperationOnTheRuntimeToCompletion) {
  framework::Runtime rt;
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  const int value = rt.block_on([&] {
    ran_on = std::this_thread::get_id();
    std::this_thread::sleep_for(20ms);
    return 41 + 1;
  });
  EXPECT_EQ(value, 42);
  EXPECT_NE(ran_on, caller);
  EXPECT_THROW(rt.block_on([]() -> int { throw std::runtime_error("failed operation"); }),
               std::runtime_error);
  // From inside a task too: the pool grows rather than waiting on itself.
  EXPECT_EQ(rt.block_on([&rt] { return rt.block_on([] { return 5; }) + 1; }), 6);
}

// Waiters queue one by one behind a holder; each task takes the mutex in turn.
TEST(TicketMutex, GrantsInArrivalOrderUnderContention) {
  framework::Runtime rt;
  framework::TicketMutex mutex;
  constexpr int kWaiters = 12;
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  {
    auto holder = mutex.acquire();
    for (int i = 0; i < kWaiters; ++i) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      rt.spawn([&, i, p] {
        {
          auto guard = mutex.acquire();
          std::lock_guard lock(order_mutex);
          order.push_back(i);
        }
        p->set_value();  // after the guard let go
      });
      // The next task arrives only once this one waits.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (mutex.waiting() < static_cast<size_t>(i + 1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      ASSERT_EQ(mutex.waiting(), static_cast<size_t>(i + 1));
    }
    EXPECT_FALSE(mutex.try_lock());
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  std::vector<int> expected(kWaiters);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(TicketMutex, AWaiterThatGivesUpPassesItsTurnOn) {
  framework::TicketMutex mutex;
  std::optional<framework::TicketMutex::Guard> holder(mutex.acquire());
  std::stop_source give_up;
  std::atomic<bool> got{true};
  std::jthread quitter([&] { got = mutex.acquire(give_up.get_token()).has_value(); });
  while (mutex.waiting() < 1) std::this_thread::sleep_for(1ms);
  std::atomic<bool> second{false};
  std::jthread next([&] {
    std::unique_lock lock(mutex);  // BasicLockable
    second = true;
  });
  while (mutex.waiting() < 2) std::this_thread::sleep_for(1ms);
  give_up.request_stop();
  quitter.join();
  EXPECT_FALSE(got.load());
  holder.reset();
  next.join();
  EXPECT_TRUE(second.load());
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
