// The launcher's thread helper: threads carry their name, stop on request
// and report what escapes their body instead of dying silently.
#include "platform/thread.h"
#include "util/log_sink.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Thread name and message of each reported exception. Two threads may report at once, so seen is
// touched only under the mutex.
struct Reports {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;
};

// Sixteen bytes hold the kernel's 15-byte limit plus the terminating NUL.
std::string thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(StartThread, NamedStoppableAndJoinable) {
  std::string name;
  auto t = platform::start_thread("mv-test-loop-long-name", [&](std::stop_token stop) {
    // Stored before the first stop check, so an immediate request_stop cannot skip it; the join
    // orders this write before the test's read.
    name = thread_name();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(t);
  t->request_stop();
  t->join();
  EXPECT_EQ(name, "mv-test-loop-lo");  // the kernel keeps 15 bytes
}

TEST(StartThread, WhatEscapesABodyIsReported) {
  // Owned jointly with the sink, so the records last as long as the lambda that fills them.
  auto reports = std::make_shared<Reports>();
  util::set_log_sink([reports](util::LogLevel level, std::string_view line) {
    constexpr std::string_view kPrefix = "thread ", kMiddle = " ended by an exception: ";
    auto middle = line.find(kMiddle);
    // From "thread mv-throws ended by an exception: broken pipe" the pair kept is mv-throws and
    // broken pipe; lines of another shape or level are ignored.
    if (level != util::LogLevel::error || !line.starts_with(kPrefix) || middle == std::string_view::npos) return;
    std::lock_guard lock(reports->mutex);
    reports->seen.emplace_back(std::string(line.substr(kPrefix.size(), middle - kPrefix.size())),
                               std::string(line.substr(middle + kMiddle.size())));
  });
  {
    // Both threads are joined when this block ends, so their reports are in before the sink is
    // removed.
    auto a =
        platform::start_thread("mv-throws", [](std::stop_token) { throw std::runtime_error("broken pipe"); });
    auto b = platform::start_thread("mv-throws-int", [](std::stop_token) { throw 42; });
    ASSERT_TRUE(a && b);
  }
  platform::run_on_thread_with_stack(1 << 20, [] { throw std::logic_error("no context"); });
  util::set_log_sink(nullptr);
  std::lock_guard lock(reports->mutex);
  // The two threads may finish in either order; sorting makes the comparison independent of it.
  std::sort(reports->seen.begin(), reports->seen.end());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"mv-context", "no context"},
      {"mv-throws", "broken pipe"},
      {"mv-throws-int", "an exception of unknown type"},
  };
  EXPECT_EQ(reports->seen, expected);
}

}  // namespace
