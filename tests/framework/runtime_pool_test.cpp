// The runtime's pools grow: jobs posted together each get a worker, also
// when an idle worker is left from earlier work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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
