// Runs a short job on its own detached thread, for calls to the desktop's
// helper programs that the event loop must not wait for. Failures, a thread
// that cannot start included, are swallowed: the callers ignore them anyway.
#pragma once

#include <functional>
#include <thread>

namespace util {

inline void run_detached(std::function<void()> job) noexcept {
  try {
    std::thread([job = std::move(job)] {
      try {
        job();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
  }
}

}  // namespace util
