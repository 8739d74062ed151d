// Polling a condition from a test thread, with a deadline.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls `done` every 5 ms until it answers true or `timeout` has passed.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
