// In the launcher as the program builds it, an exception that escapes a
// thread body (here a runtime task) leaves an ERROR line in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "framework/runtime.h"
#include "logs/logs.h"
#include "support/headless_launcher.h"

namespace {

using namespace std::chrono_literals;

TEST(ThreadFailure, EscapingExceptionIsLoggedAsError) {
  testsupport::HeadlessLauncher launcher;
  framework::Runtime::global().spawn([] { throw std::runtime_error("the task broke"); });
  const std::string wanted = "ERROR thread mv-task ended by an exception: the task broke";
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    const auto kept = logs::kept_warnings();
    found = std::any_of(kept.begin(), kept.end(),
                        [&](const std::string& line) { return line.find(wanted) != std::string::npos; });
    if (!found) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(found) << "no ERROR line for the failed task";
  // The task's worker lives on and runs the next task.
  EXPECT_EQ(framework::Runtime::global().block_on([] { return 7; }), 7);
}

}  // namespace
