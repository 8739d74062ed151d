// The freeze step on the manual clock with a fake window table: when a
// capture starts, how many, and what the monitor is handed back.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "framework/clock.h"
#include "freeze/freeze.h"
#include "logs/logs.h"
#include "platform/thread.h"
#include "support/fake_window_table.h"

namespace {

using namespace std::chrono_literals;
using freeze::FreezeWatch;

// Steps the freeze detector through simulated seconds and checks when a capture starts, what comes
// back and which counters remain in the watch state. The fixture joins a manual clock and a fake
// window table to a fake collect step, which runs on a real thread. Hang durations are therefore
// exact, while the collector's answer has to be awaited in real time. A poll may start the
// collector, and a later poll picks up its answer; the two threads share the hold flag and the
// list of starts.
constexpr uint32_t kGame = 4242;

// One call of the fake collect step: the manual time at which it ran and the arguments that the
// tests compare.
struct Start {
  framework::Clock::time_point at;
  uint32_t main_thread;
  std::chrono::nanoseconds hung;
  bool initial;
};

class FreezeStep : public ::testing::Test {
 protected:
  FreezeStep() {
    // Each entry is window, process, thread. Window 1 belongs to another process, so a capture
    // that reports thread 9 shows that the window was picked by process and not by position.
    windows_.set_windows({{1, 77, 5}, {2, kGame, 9}});
    system_.windows = &windows_;
    system_.clock = clock_;
    system_.log_folder = [] { return std::optional<std::filesystem::path>("/logs"); };
    system_.start_thread = [](std::string name, std::function<void(std::stop_token)> body) {
      return platform::start_thread(std::move(name), std::move(body));
    };
    system_.collect = [this](uint32_t pid, uint32_t tid, std::chrono::nanoseconds hung,
                             const std::optional<std::filesystem::path>& folder, bool initial) {
      EXPECT_EQ(pid, kGame);
      EXPECT_EQ(folder, std::filesystem::path("/logs"));
      {
        // The start is recorded before the wait below, so starts() can show a collector that is
        // still held. The lock is dropped in between and taken again for the condition variable.
        std::lock_guard lock(mutex_);
        starts_.push_back({clock_->now(), tid, hung, initial});
      }
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return !hold_; });
      // Thrown after the start was recorded, so a dying collector still appears in starts().
      if (die_) throw std::runtime_error("capture failed");
      return std::vector<std::string>{"line one", initial ? "initial" : "follow-up"};
    };
  }
  // A test that ends early can leave a collector waiting on hold_; ending that wait lets its
  // thread finish.
  ~FreezeStep() override { release(); }

  void hang(bool hung) { windows_.set_hung(2, hung); }
  std::optional<std::vector<std::string>> poll() { return freeze::poll_game_freeze(watch_, kGame, system_); }
  // One 1 s tick; when a collector runs, its answer is awaited (polling
  // again within the same tick changes nothing until it comes).
  std::optional<std::vector<std::string>> tick() {
    clock_->advance(1s);
    auto answer = poll();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A held collector cannot answer, so the wait is skipped while hold_ is set. The deadline uses
    // the real clock because the manual one stands still here; when it passes, the tick returns
    // nothing and the test fails instead of hanging.
    while (!answer && watch_.collector && !hold_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      answer = poll();
    }
    return answer;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    released_.notify_all();
  }
  std::vector<Start> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

  std::shared_ptr<framework::ManualClock> clock_ = framework::manual_clock();
  testsupport::FakeWindowTable windows_;
  freeze::FreezeStepSystem system_;
  FreezeWatch watch_;
  std::mutex mutex_;
  std::condition_variable released_;
  // Atomic because tick() reads it without the mutex; release() still changes it under the mutex
  // so that the waiting collector cannot miss the wakeup.
  std::atomic<bool> hold_ = false;
  bool die_ = false;
  std::vector<Start> starts_;
};

TEST_F(FreezeStep, AHangOfElevenSecondsThatRecoversStartsNothing) {
  hang(true);
  EXPECT_FALSE(poll());
  // The first poll notes the hang at 0 s and these ticks reach 11 s, one short of the 12 s at
  // which a capture starts.
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(tick());
  hang(false);
  EXPECT_FALSE(tick());
  EXPECT_TRUE(starts().empty());
  EXPECT_FALSE(watch_.hang_started);
  EXPECT_EQ(watch_.captures, 0u);
  EXPECT_EQ(watch_.starts, 0u);
}

TEST_F(FreezeStep, ALongHangGivesTwoCapturesTenSecondsApart) {
  hang(true);
  const auto hang_start = clock_->now();
  EXPECT_FALSE(poll());
  std::vector<std::pair<framework::Clock::time_point, std::vector<std::string>>> answers;
  // The first capture starts and answers at 12 s, the second at 22 s. The remaining ticks up to 60
  // s show that the same hang gives no third one.
  for (int i = 0; i < 60; ++i)
    if (auto a = tick()) answers.emplace_back(clock_->now(), *a);
  const auto s = starts();
  ASSERT_EQ(s.size(), 2u);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(s[0].at - hang_start, 12s);
  EXPECT_TRUE(s[0].initial);
  EXPECT_EQ(s[0].main_thread, 9u);  // the second window is the game's
  EXPECT_EQ(s[0].hung, 12s);
  EXPECT_FALSE(s[1].initial);
  EXPECT_EQ(s[1].at - answers[0].first, 10s);
  EXPECT_GT(s[1].hung, s[0].hung);
  EXPECT_EQ(answers[0].second, (std::vector<std::string>{"line one", "initial"}));
  EXPECT_EQ(answers[1].second, (std::vector<std::string>{"line one", "follow-up"}));
  EXPECT_EQ(watch_.captures, 2u);
  EXPECT_EQ(watch_.starts, 2u);
}

TEST_F(FreezeStep, TheWindowIsNotExaminedWhileACollectorRuns) {
  hold_ = true;
  hang(true);
  EXPECT_FALSE(poll());
  // The twelfth tick starts the collector, which then stays held, so even that tick has no answer.
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(tick());
  ASSERT_TRUE(watch_.collector);
  hang(false);  // recovers during the capture
  // The count of hung queries is compared after five more ticks: an unchanged count proves that
  // the table was not asked at all, not merely that its answer was ignored.
  const int asked = windows_.hung_questions();
  const auto started = watch_.hang_started;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(tick());
  EXPECT_EQ(windows_.hung_questions(), asked);
  EXPECT_EQ(watch_.hang_started, started);
  release();
  auto answer = tick();
  ASSERT_TRUE(answer);  // answered in full although the window answers again
  EXPECT_FALSE(tick());
  EXPECT_FALSE(watch_.hang_started);  // the reset comes on the next call
  EXPECT_EQ(watch_.captures, 0u);
}

TEST_F(FreezeStep, AtMostThreeStartsPerGameRunFailedOnesIncluded) {
  int refusals = 1;
  system_.start_thread =
      [&refusals](std::string name, std::function<void(std::stop_token)> body) -> util::Result<std::jthread> {
    // The post-decrement refuses the first call, when the count is 1, and lets later calls start a
    // real thread.
    if (refusals-- > 0)
      return util::fail(util::ErrorCode::io, "A thread could not be started.",
                        "Resource temporarily unavailable (os error 11)");
    return platform::start_thread(std::move(name), std::move(body));
  };
  std::vector<std::vector<std::string>> answers;
  // Each recovery ends one hang and lets the next begin afresh, but the number of starts carries
  // over. Three long hangs could give two captures each, so a total of three shows the limit at
  // work.
  for (int run = 0; run < 3; ++run) {
    hang(true);
    EXPECT_FALSE(poll());
    for (int i = 0; i < 40; ++i)
      if (auto a = tick()) answers.push_back(*a);
    hang(false);
    EXPECT_FALSE(tick());
  }
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], std::vector<std::string>{
                            "game freeze collection could not start: Resource temporarily unavailable (os "
                            "error 11)"});
  EXPECT_EQ(starts().size(), 2u);  // the refused start counts: 1 + 2 = 3
  EXPECT_EQ(watch_.starts, 3u);
  EXPECT_TRUE(starts()[0].initial);  // the refused start left captures at 0
}

TEST_F(FreezeStep, NoWindowOfTheGameIsNotHung) {
  windows_.set_windows({{1, 77, 5}});
  // The other process's window is hung for 20 s, well past the 12 s threshold, and must still not
  // count for the game.
  windows_.set_hung(1, true);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(tick());
  EXPECT_TRUE(starts().empty());
  EXPECT_FALSE(watch_.hang_started);
}

TEST_F(FreezeStep, ACollectorThatDiesIsReportedAndAsksForOneUpload) {
  die_ = true;
  logs::reset_for_tests(std::nullopt);
  int uploads = 0;
  std::string reason;
  hang(true);
  const auto count = [&](std::string_view r) {
    ++uploads;
    reason = r;
  };
  // The clock moves after each call, so the calls see 0 s to 13 s and the one at 12 s starts the
  // collector.
  for (int i = 0; i < 14; ++i) {
    freeze::run_freeze_tick(watch_, kGame, system_, count);
    clock_->advance(1s);
  }
  // The collector started at 12 s; wait (in real time) for its loss to show.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (uploads == 0 && std::chrono::steady_clock::now() < deadline) {
    freeze::run_freeze_tick(watch_, kGame, system_, count);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(reason, "crash");
  const auto warnings = logs::kept_warnings();
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.back().find("WARN game freeze collection worker stopped unexpectedly"),
            std::string::npos)
      << warnings.back();
  // A capture whose collector died still counts as made.
  EXPECT_EQ(watch_.captures, 1u);
  EXPECT_TRUE(watch_.last_capture_done);
}

}  // namespace
